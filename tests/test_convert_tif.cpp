/*
 * Checks tiftoimage and imagetotif, the conversions between TIFF files and tkw_image. For reading,
 * write_tiff builds a file through libtiff or handmade_tiff builds one byte by byte, tiftoimage
 * decodes it, and the planes are compared with numbers worked out by hand. For writing, imagetotif
 * stores a TestImage and read_tiff decodes the result through libtiff, so reader and writer are
 * not merely checked against each other. Where GraphicsMagick is installed, one test also compares
 * both directions with it. The table-driven tests reuse the same file names and the fixture's
 * params from one case to the next, so a case has to set whatever it depends on.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"
#include "test_support.h"

namespace {

// What a TIFF file made with libtiff for a test declares.
struct TiffSpec {
  // The test tables fill this struct by position, so a new field belongs at the end. Moving one
  // would silently shift the values of existing cases.
  uint32_t width, height;
  uint16_t bits, samples, photometric;
  const char *extra = "";  // ExtraSamples values as digits; no tag when empty
  uint32_t rows_per_strip = 1;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
};

// Writes a TIFF file whose decoded rows are the given bytes, back to back.
void write_tiff(const std::string &path, const TiffSpec &spec, const std::vector<uint8_t> &rows) {
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on to
  // read a file that was not made.
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, spec.planar);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
  std::vector<uint16_t> extra;
  // "20" becomes the two values 2 and 0: an unassociated alpha followed by a sample of unspecified
  // meaning.
  for (const char *digit = spec.extra; *digit != '\0'; ++digit) extra.push_back(static_cast<uint16_t>(*digit - '0'));
  if (!extra.empty()) TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  if (spec.tiled) {
    // TIFF wants tile sides that are multiples of 16. This branch ignores rows and stores one
    // zero-filled tile, which is enough for a 16 x 16 image and for a reader that is expected to
    // refuse tiles.
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tiff)));
    TIFFWriteEncodedTile(tiff, 0, tile.data(), static_cast<tmsize_t>(tile.size()));
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip);
    // The scanline size is computed from the width, bits, samples and planar tags, so they must be
    // set before this. Two 12-bit RGB pixels give 2 x 3 x 12 = 72 bits, or 9 bytes; with separate
    // planes it is the row of a single plane, so three planes of one row become three strips.
    const size_t strip_bytes = static_cast<size_t>(TIFFScanlineSize(tiff)) * spec.rows_per_strip;
    // The last strip may be short: 9 one-byte samples in rows of 3, two rows a strip, give strips
    // of 6 and 3 bytes. The std::min keeps the copy from running past the end of rows.
    for (size_t at = 0, strip = 0; at < rows.size(); at += strip_bytes, ++strip) {
      // A copy is needed because rows is const and libtiff takes a pointer to writable data.
      std::vector<uint8_t> bytes(rows.begin() + at, rows.begin() + std::min(rows.size(), at + strip_bytes));
      TIFFWriteEncodedStrip(tiff, static_cast<uint32_t>(strip), bytes.data(), static_cast<tmsize_t>(bytes.size()));
    }
  }
  // Closing also writes the directory with the tags, so the file can be read only after this.
  TIFFClose(tiff);
}

// 16-bit samples as libtiff's strip buffers hold them: in the host's order.
std::vector<uint8_t> host16(const std::vector<uint16_t> &samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// 12-bit samples packed most significant first, each row starting on a byte.
std::vector<uint8_t> packed12(const std::vector<uint16_t> &samples, size_t row_samples) {
  // The number of samples must be a multiple of row_samples, since the inner loop takes whole
  // rows, and a sample must not exceed 4095 or it would disturb the bits before it. A row of 1, 2,
  // 3 packs to 00 10 02 00 30, the last half byte being padding.
  std::vector<uint8_t> bytes;
  for (size_t row = 0; row < samples.size(); row += row_samples) {
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = row; i < row + row_samples; ++i) {
      // Old bits move up and eventually fall off the top of the 32-bit register. That does no
      // harm, as at most 4 bits are still waiting when a new sample arrives.
      bits = bits << 12 | samples[i];
      // Emits the oldest waiting byte first. After one sample 12 bits are held, so one byte leaves
      // and 4 bits stay; the next sample makes 16, and two bytes leave.
      for (held += 12; held >= 8; held -= 8) bytes.push_back(static_cast<uint8_t>(bits >> (held - 8)));
    }
    // An odd number of samples leaves 4 bits over. They go to the upper half of a final byte so
    // that the next row starts on a fresh one.
    if (held > 0) bytes.push_back(static_cast<uint8_t>(bits << (8 - held)));
  }
  return bytes;
}

// Fixture for the tests below. Its read passes tiftoimage to the shared read_with helper; callers
// that do not care about the messages leave printed null.
struct TifFiles : ConvertFiles {
  tkw_image *read(const std::string &file, std::string *printed = nullptr) {
    return read_with(tiftoimage, file, printed);
  }
};

// ---------------------------------------------------------------- checked against GraphicsMagick

struct GmTiff {
  const char *name;
  const char *gm_options;  // how GraphicsMagick makes the file from the 9 x 5 source
  int components, bits;
  // The raw pixel format GraphicsMagick is asked for, and which of its interleaved channels to
  // compare. Grey with alpha is fetched as rgba and keeps channels 0 and 3, because red, green and
  // blue are equal in a grey image.
  const char *raw_kind;
  std::vector<int> raw_channels;
};

// The source has an alpha channel, which +matte drops. With 9 pixels a row, 12-bit grey takes 108
// bits and RGB 324, so both end in half a byte and exercise the row padding; RGBA takes 432 bits,
// exactly 54 bytes.
const GmTiff GM_TIFFS[] = {
    {"grey 8-bit", "+matte -colorspace gray -depth 8", 1, 8, "gray", {0}},
    {"grey 16-bit", "+matte -colorspace gray -depth 16", 1, 16, "gray", {0}},
    {"grey and alpha 8-bit", "-colorspace gray -depth 8", 2, 8, "rgba", {0, 3}},
    {"grey and alpha 16-bit", "-colorspace gray -depth 16", 2, 16, "rgba", {0, 3}},
    {"RGB 8-bit", "+matte -depth 8", 3, 8, "rgb", {0, 1, 2}},
    {"RGB 16-bit", "+matte -depth 16", 3, 16, "rgb", {0, 1, 2}},
    {"RGBA 8-bit", "-depth 8", 4, 8, "rgba", {0, 1, 2, 3}},
    {"RGBA 16-bit", "-depth 16", 4, 16, "rgba", {0, 1, 2, 3}},
    {"RGB 12-bit, odd width", "+matte -depth 12 -define tiff:bits-per-sample=12", 3, 12, "rgb", {0, 1, 2}},
    {"grey 12-bit, odd width", "+matte -colorspace gray -depth 12 -define tiff:bits-per-sample=12", 1, 12, "gray",
     {0}},
    {"RGBA 12-bit, odd width, compressed", "-depth 12 -define tiff:bits-per-sample=12 -compress lzw", 4, 12, "rgba",
     {0, 1, 2, 3}},
};

// GraphicsMagick widens 12-bit samples to 16 bits as v x 16 + (v >> 8).
std::vector<std::vector<int32_t>> to_12_bits(std::vector<std::vector<int32_t>> planes) {
  // Undoes the widening: 0xABC was stored as 0xABCA, and shifting out the low 4 bits gives 0xABC
  // again. The planes arrive by value, so the caller's copy is untouched.
  for (auto &p : planes)
    for (int32_t &v : p) v >>= 4;
  return planes;
}

// 12 bits are written at 16: v x 16 + (v >> 8).
std::vector<std::vector<int32_t>> widened_12(std::vector<std::vector<int32_t>> planes) {
  // Copying the top 4 bits into the low end maps the full range onto the full range: 4095 gives
  // 65520 + 15 = 65535, and 0 stays 0.
  for (auto &p : planes)
    for (int32_t &v : p) v = v * 16 + (v >> 8);
  return planes;
}

}  // namespace

// Each layout made by GraphicsMagick reads as GraphicsMagick reads it; what
// we write of it reads back the same in GraphicsMagick, tiffinfo accepts it,
// and our reader takes it back with the same components.
TEST_F(TifFiles, LayoutsCheckedAgainstGraphicsMagick) {
  if (!have_graphicsmagick()) GTEST_SKIP() << "GraphicsMagick (gm) is not installed";
  for (const GmTiff &form : GM_TIFFS) {
    SCOPED_TRACE(form.name);
    const std::string input = path("in.tif");
    ASSERT_TRUE(make_with_gm(path("source.pam"), form.gm_options, input));
    // Samples of 12 bits are fetched from GraphicsMagick as 16-bit values and scaled back below.
    const int raw_depth = form.bits == 8 ? 8 : 16;
    auto expected = gm_planes(input, raw_depth, form.raw_kind, form.raw_channels, path("expected.raw"));
    if (form.bits == 12) expected = to_12_bits(expected);
    ASSERT_EQ(expected.size(), static_cast<size_t>(form.components));

    tkw_image *image = tiftoimage(input.c_str(), &params);
    ASSERT_NE(image, nullptr);
    // Alpha does not count towards the colour space: two components are still grey and four are
    // still sRGB.
    EXPECT_EQ(image->color_space, form.components >= 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY);
    EXPECT_EQ(image->components[0].precision, form.bits);
    EXPECT_EQ(planes_of(image), expected);

    const std::string output = path("out.tif");
    ASSERT_EQ(imagetotif(image, output.c_str()), 0);
    // With -D tiffinfo reads the image data too, so broken strips are noticed as well as broken
    // tags.
    EXPECT_EQ(run("tiffinfo -D '" + output + "'"), 0);
    // A 12-bit image comes back from disk with 16-bit samples, so both GraphicsMagick and our own
    // reader are compared with the widened values rather than with expected.
    const auto written = form.bits == 12 ? widened_12(expected) : expected;
    EXPECT_EQ(gm_planes(output, raw_depth, form.raw_kind, form.raw_channels, path("got.raw")), written);
    tkw_image *again = tiftoimage(output.c_str(), &params);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(planes_of(again), written);
    tkw_destroy_image(again);
    tkw_destroy_image(image);
  }
}

// ---------------------------------------------------------------- reading

TEST_F(TifFiles, SampleLayoutsAndDigitalCinemaScaling) {
  struct Case {
    const char *name;
    TiffSpec spec;
    std::vector<uint8_t> rows;
    bool cinema;
    int precision;
    std::vector<std::vector<int32_t>> planes;
  };
  // In cinema mode RGB ends up at 12 bits. From 8 bits, 255 becomes 255 x 16 = 4080. From 16 bits,
  // 65527 gives 65535 >> 4 = 4095, while 65528 would round up to 4096 and is capped; 7 gives 15 >>
  // 4 = 0 and 8 gives 16 >> 4 = 1. Rows list samples pixel by pixel, whereas planes list them
  // component by component.
  const Case cases[] = {
      {"8-bit RGB in cinema mode: times 16", {2, 1, 8, 3, PHOTOMETRIC_RGB}, {255, 0, 1, 2, 3, 4}, true, 12,
       {{4080, 32}, {0, 48}, {16, 64}}},
      {"16-bit RGB in cinema mode: (v + 8) >> 4, at most 4095",
       {2, 1, 16, 3, PHOTOMETRIC_RGB}, host16({65535, 0, 65527, 65528, 7, 8}), true, 12,
       {{4095, 4095}, {0, 0}, {4095, 1}}},
      {"12-bit RGB in cinema mode: unchanged", {1, 1, 12, 3, PHOTOMETRIC_RGB}, packed12({4095, 1, 2048}, 3), true, 12,
       {{4095}, {1}, {2048}}},
      {"8-bit grey in cinema mode: unchanged", {1, 1, 8, 1, PHOTOMETRIC_MINISBLACK}, {200}, true, 8, {{200}}},
      {"four 8-bit RGB samples without ExtraSamples", {1, 1, 8, 4, PHOTOMETRIC_RGB}, {1, 2, 3, 4}, false, 8,
       {{1}, {2}, {3}, {4}}},
      {"two grey samples without ExtraSamples", {1, 1, 8, 2, PHOTOMETRIC_MINISBLACK}, {5, 6}, false, 8, {{5}, {6}}},
      {"grey, alpha and one more sample, which is passed over",
       {2, 1, 8, 3, PHOTOMETRIC_MINISBLACK, "20"}, {5, 6, 7, 8, 9, 10}, false, 8, {{5, 8}, {6, 9}}},
      {"five samples: bytes per pixel follow SamplesPerPixel",
       {2, 1, 16, 5, PHOTOMETRIC_RGB, "10"},
       host16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false, 16, {{1, 6}, {2, 7}, {3, 8}, {4, 9}}},
      {"12-bit RGB two pixels wide: one row of 9 bytes",
       {2, 1, 12, 3, PHOTOMETRIC_RGB}, {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, false, 12,
       {{0xABC, 0x456}, {0xDEF, 0x789}, {0x123, 0xABC}}},
      {"12-bit grey of odd width, three rows a strip",
       {3, 3, 12, 1, PHOTOMETRIC_MINISBLACK, "", 3}, packed12({1, 2, 3, 4095, 5, 6, 7, 8, 4094}, 3), false, 12,
       {{1, 2, 3, 4095, 5, 6, 7, 8, 4094}}},
      {"12-bit RGB with alpha",
       {1, 2, 12, 4, PHOTOMETRIC_RGB, "2"}, packed12({1, 2, 3, 4, 5, 6, 7, 8}, 4), false, 12,
       {{1, 5}, {2, 6}, {3, 7}, {4, 8}}},
      {"deflate-compressed rows, two a strip", {3, 3, 8, 1, PHOTOMETRIC_MINISBLACK, "", 2, PLANARCONFIG_CONTIG,
                                                SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 8, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_tiff(path("in.tif"), c.spec, c.rows);
    // Set in both directions because params outlives the round; otherwise the cinema cases would
    // affect the ones after them.
    params.cinema_mode = c.cinema ? TKW_CINEMA_2K_24 : TKW_CINEMA_OFF;
    tkw_image *image = read(path("in.tif"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(planes_of(image), c.planes);
    for (int k = 0; k < image->numcomps; ++k) {
      EXPECT_EQ(image->components[k].precision, c.precision);
      EXPECT_EQ(image->components[k].bits_per_pixel, c.precision);
      EXPECT_EQ(image->components[k].is_signed, 0);
    }
    tkw_destroy_image(image);
  }
}

// The image area starts at the origin and its components, subsampled, hold
// exactly the file's samples.
TEST_F(TifFiles, ImageAreaFollowsOriginAndSubsampling) {
  params.image_origin_x = 10;
  params.image_origin_y = 21;
  params.subsampling_x = 2;
  params.subsampling_y = 3;
  // 5 x 4 one-byte samples make the 20 bytes.
  write_tiff(path("in.tif"), {5, 4, 8, 1, PHOTOMETRIC_MINISBLACK}, std::vector<uint8_t>(20, 7));
  tkw_image *image = read(path("in.tif"));
  ASSERT_NE(image, nullptr);
  // Rounds up for the non-negative coordinates used here. With x0 = 10 and a step of 2 the first
  // column is 5, so x1 must round up to 10, which 19 and 20 both do. The test accepts either, as
  // only the resulting component size matters.
  const auto ceil_div = [](int32_t a, int32_t b) { return (a + b - 1) / b; };
  EXPECT_EQ(image->x0, 10);
  EXPECT_EQ(image->y0, 21);
  EXPECT_EQ(ceil_div(image->x1, 2) - ceil_div(image->x0, 2), 5);
  // Here y0 = 21 gives row 7, so y1 has to round up to 11 to leave the file's 4 rows.
  EXPECT_EQ(ceil_div(image->y1, 3) - ceil_div(image->y0, 3), 4);
  EXPECT_EQ(image->components[0].width, 5);
  EXPECT_EQ(image->components[0].height, 4);
  EXPECT_EQ(image->components[0].subsampling_x, 2);
  EXPECT_EQ(image->components[0].subsampling_y, 3);
  tkw_destroy_image(image);
}

namespace {

// A little-endian grey TIFF file of one uncompressed strip, built byte by
// byte so that its header can claim what its data does not hold.
std::vector<uint8_t> handmade_tiff(uint32_t width, uint32_t height, uint32_t strip_bytes, size_t data_bytes) {
  // One directory entry without its count, which is 1 for every entry used here.
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  constexpr uint16_t SHORT = 3, LONG = 4;
  // Where the strip begins: the 8-byte header, a 2-byte entry count, nine entries of 12 bytes and
  // the 4-byte offset of the next directory, 122 in all. Adding an entry means changing the 9 here
  // and the one in the starting bytes.
  constexpr uint32_t DATA_AT = 8 + 2 + 9 * 12 + 4;
  // TIFF requires entries in ascending order of tag. The whole height is given as rows per strip,
  // which is what makes the image a single strip.
  const Entry entries[] = {{256, LONG, width}, {257, LONG, height}, {258, SHORT, 8},        {259, SHORT, 1},
                           {262, SHORT, 1},    {273, LONG, DATA_AT}, {277, SHORT, 1},       {278, LONG, height},
                           {279, LONG, strip_bytes}};
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  // Appends the lowest size bytes of value, least significant first: put(122, 4) adds 7A 00 00 00.
  auto put = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (const Entry &e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(1, 4);
    // The value field is 4 bytes wide even for a SHORT. Little-endian order puts the two
    // meaningful bytes first, where a reader looks for them.
    put(e.value, 4);
  }
  // A zero offset ends the chain of directories.
  put(0, 4);
  // The amount of data is independent of strip_bytes, so a file can promise more than it contains.
  for (size_t i = 0; i < data_bytes; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}

}  // namespace

// Shows that handmade_tiff yields a readable file when its claims are true. The refusals of
// handmade files in the next test can then be put down to the false claims.
TEST_F(TifFiles, HandmadeFileReadsWhole) {
  write_file_bytes(path("in.tif"), handmade_tiff(3, 2, 6, 6));
  tkw_image *image = read(path("in.tif"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(plane(image, 0), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  tkw_destroy_image(image);
}

// Hostile and unsupported files give the reader's message, no image and no
// file left open.
TEST_F(TifFiles, RefusedFiles) {
  struct Case {
    const char *name;
    // Writes the case's file to the given path, so files from libtiff and files from raw bytes fit
    // in one table.
    std::function<void(const std::string &)> make;
    const char *printed;  // the start of the reader's own message, after libtiff's
  };
  // The returned function runs later, when these parameters are gone, so it captures copies. The
  // eight zero bytes serve cases in which the sample values do not matter.
  const auto tiff = [](TiffSpec spec, std::vector<uint8_t> rows = {0, 0, 0, 0, 0, 0, 0, 0}) {
    return [spec, rows](const std::string &file) { write_tiff(file, spec, rows); };
  };
  const auto bytes = [](std::vector<uint8_t> content) {
    return [content](const std::string &file) { write_file_bytes(file, content); };
  };
  // The handmade cases differ in what is untrue. A 3 x 2 image needs 6 bytes: one file claims 6
  // but holds 4, another claims and holds just 3, and the huge one claims 100000 x 100000 pixels
  // behind a 6-byte strip. In the file that is no TIFF, the directory offset points far beyond its
  // 8 bytes.
  const Case cases[] = {
      {"4 bits", tiff({2, 1, 4, 1, PHOTOMETRIC_MINISBLACK}), "imagetotif: Bits=4, Only 8 and 16 bits implemented\n"
                                                              "\tAborting\n"},
      {"CMYK", tiff({2, 1, 8, 4, PHOTOMETRIC_SEPARATED}),
       "tiftoimage: Bad color format 5.\n\tOnly RGB(A) and GRAY(A) has been implemented\n\tAborting\n"},
      {"minimum is white", tiff({2, 1, 8, 1, PHOTOMETRIC_MINISWHITE}), "tiftoimage: Bad color format 0."},
      {"separate planes", tiff({1, 1, 8, 3, PHOTOMETRIC_RGB, "", 1, PLANARCONFIG_SEPARATE}, {1, 2, 3}),
       "tiftoimage: PlanarConfiguration 2 is not supported"},
      {"floating point", tiff({1, 1, 16, 1, PHOTOMETRIC_MINISBLACK, "", 1, PLANARCONFIG_CONTIG, SAMPLEFORMAT_IEEEFP}),
       "tiftoimage: SampleFormat 3 is not supported"},
      {"signed", tiff({1, 1, 8, 1, PHOTOMETRIC_MINISBLACK, "", 1, PLANARCONFIG_CONTIG, SAMPLEFORMAT_INT}),
       "tiftoimage: SampleFormat 2 is not supported"},
      {"tiled", tiff({16, 16, 8, 1, PHOTOMETRIC_MINISBLACK, "", 1, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT,
                      COMPRESSION_NONE, true}),
       "tiftoimage: Tiled files are not supported"},
      {"RGB with one sample", tiff({2, 1, 8, 1, PHOTOMETRIC_RGB}), "tiftoimage: 1 samples per pixel are too few"},
      {"strip data cut short", bytes(handmade_tiff(3, 2, 6, 4)), "tiftoimage: Strip 0 could not be read."},
      {"strip smaller than the image", bytes(handmade_tiff(3, 2, 3, 3)), "tiftoimage: Strip 0 could not be read."},
      {"huge size claimed", bytes(handmade_tiff(100000, 100000, 6, 6)), "tiftoimage:image of 100000 x 100000"},
      {"no TIFF at all", bytes({'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f}), "tiftoimage:Failed to open"},
      {"empty file", bytes({}), "tiftoimage:Failed to open"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("in.tif");
    c.make(file);
    // Counted after the file is made and before it is read, so a difference afterwards comes from
    // the reader.
    const int open_before = open_file_count();
    std::string printed;
    tkw_image *image = read(file, &printed);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(open_file_count(), open_before);
    // Searched for rather than compared whole, since libtiff may print lines of its own first.
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    tkw_destroy_image(image);
  }
  std::string printed;
  EXPECT_EQ(read(path("missing.tif"), &printed), nullptr);
  EXPECT_NE(printed.find("tiftoimage:Failed to open " + path("missing.tif") + " for reading\n"), std::string::npos);
}

// A valid file cut at every length, or with bytes changed, gives no image or
// a whole one, and never leaves the file open.
TEST_F(TifFiles, TruncatedAndDamagedFilesFailCleanly) {
  // 7 x 3 pixels of 4 samples, 84 bytes. With two rows a strip they form strips of 56 and 28
  // bytes, so the damage tests work on a file with more than one strip.
  std::vector<uint8_t> rows(7 * 3 * 4);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37);
  write_tiff(path("whole.tif"), {7, 3, 8, 4, PHOTOMETRIC_RGB, "2", 2}, rows);
  expect_cuts_fail_cleanly(tiftoimage, path("whole.tif"), 4);
  expect_damage_survived(tiftoimage, path("whole.tif"));
}

// ---------------------------------------------------------------- writing

namespace {

// The samples of a TIFF file as libtiff decodes them, with its layout.
struct TiffContent {
  // The zeros remain when the file cannot be opened, so the comparisons in the test fail instead
  // of using unset values.
  uint16_t bits = 0, samples = 0, photometric = 0, extra_count = 0;
  std::vector<uint32_t> values;
};

// Handles 8-bit and 16-bit samples, the two sizes the cases below expect from the writer.
TiffContent read_tiff(const std::string &path) {
  TiffContent content;
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return content;
  uint16_t *extra = nullptr;
  // The defaulted getter supplies the standard's value if the tag is absent. The plain getter used
  // for photometric and extra samples leaves the zero in place, so an extra_count of 0 means that
  // there is no such tag.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &content.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &content.samples);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &content.photometric);
  TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &content.extra_count, &extra);
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tiff)));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
    // The result is -1 on failure; the inner loop then does nothing, and the missing values make
    // the comparison fail.
    const tmsize_t n = TIFFReadEncodedStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    for (tmsize_t i = 0; i < n; i += content.bits / 8) {
      uint16_t wide = 0;
      // libtiff has already put 16-bit samples in the host's byte order. Copying them out avoids
      // reading a uint16_t through a byte pointer.
      if (content.bits == 16) std::memcpy(&wide, &strip[static_cast<size_t>(i)], 2);
      content.values.push_back(content.bits == 16 ? wide : strip[static_cast<size_t>(i)]);
    }
  }
  TIFFClose(tiff);
  return content;
}

}  // namespace

TEST_F(TifFiles, WrittenLayoutsAndSamples) {
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::vector<std::vector<int32_t>> samples;
    uint16_t bits, samples_per_pixel, photometric, extra_count;
    std::vector<uint32_t> values;
  };
  // Worked values: at 10 bits, 1023 x 64 + 63 = 65535 and 1 x 64 + 0 = 64. The offset for signed
  // samples is applied per component, so -1 becomes 127 while the unsigned alpha beside it stays
  // 200. At 12 bits, -5 is raised to 0 and 5000 lowered to 4095 before widening. Five components
  // are written as plain RGB, without the fourth as alpha.
  const Case cases[] = {
      {"10 bits are written at 16: v x 64 + (v >> 4)", {comp(2, 1, 10)}, {{1023, 1}}, 16, 1, 1, 0, {65535, 64}},
      {"signed 8-bit grey gets 128 added", {comp(2, 1, 8, 1)}, {{-128, 127}}, 8, 1, 1, 0, {0, 255}},
      {"grey and alpha", {comp(1, 1, 8), comp(1, 1, 8)}, {{7}, {9}}, 8, 2, 1, 1, {7, 9}},
      {"RGB, 16 bits", {comp(1, 1, 16), comp(1, 1, 16), comp(1, 1, 16)}, {{1}, {2}, {65535}}, 16, 3, 2, 0,
       {1, 2, 65535}},
      {"RGBA", {comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8)}, {{1}, {2}, {3}, {4}}, 8, 4, 2, 1,
       {1, 2, 3, 4}},
      {"a fifth component is not written",
       {comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8)}, {{1}, {2}, {3}, {4}, {5}}, 8, 3,
       2, 0, {1, 2, 3}},
      {"a signed colour beside an unsigned alpha", {comp(1, 1, 8, 1), comp(1, 1, 8)}, {{-1}, {200}}, 8, 2, 1, 1,
       {127, 200}},
      {"samples beyond the precision are held to it", {comp(3, 1, 12)}, {{-5, 5000, 4095}}, 16, 1, 1, 0,
       {0, 65535, 65535}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(c.comps);
    for (size_t k = 0; k < c.samples.size(); ++k) image.fill(static_cast<int>(k), c.samples[k]);
    ASSERT_EQ(imagetotif(image.image, path("out.tif").c_str()), 0);
    const TiffContent got = read_tiff(path("out.tif"));
    EXPECT_EQ(got.bits, c.bits);
    EXPECT_EQ(got.samples, c.samples_per_pixel);
    EXPECT_EQ(got.photometric, c.photometric);
    EXPECT_EQ(got.extra_count, c.extra_count);
    EXPECT_EQ(got.values, c.values);
  }
}

// Images the writer cannot express must be turned down without leaving an output file behind.
TEST_F(TifFiles, RefusedImagesLeaveNoFile) {
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::string printed;
  };
  const std::string bad_layout = "imagetotif: Bad color format.\n\tOnly RGB(A) and GRAY(A) has been implemented\n";
  // 7 and 17 lie just outside the range from 8 to 16 bits. The other cases have components that
  // differ in size, subsampling or precision, which cannot share one interleaved pixel layout.
  const Case cases[] = {
      {"precision 7", {comp(1, 1, 7)}, "imagetotif: Bits=7, Only 8 and 16 bits implemented\n\tAborting\n"},
      {"precision 17", {comp(1, 1, 17)}, "imagetotif: Bits=17, Only 8 and 16 bits implemented\n\tAborting\n"},
      {"a subsampled second component", {comp(4, 4, 8), comp(2, 2, 8, 0, 2)},
       bad_layout + "\tFOUND: numcomps(2)\n\tAborting\n"},
      {"an alpha of another size", {comp(2, 2, 8), comp(2, 2, 8), comp(2, 2, 8), comp(1, 1, 8)},
       bad_layout + "\tFOUND: numcomps(4)\n\tAborting\n"},
      {"RGB of differing precision", {comp(2, 2, 8), comp(2, 2, 8), comp(2, 2, 16)},
       bad_layout + "\tFOUND: numcomps(3)\n\tAborting\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(c.comps);
    testing::internal::CaptureStderr();
    EXPECT_EQ(imagetotif(image.image, path("out.tif").c_str()), 1);
    // Compared in full, unlike the reader's messages, so any additional line on stderr fails the
    // test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_FALSE(exists(path("out.tif")));
  }
  // This image is one the writer accepts, so the failure can only come from the directory that
  // does not exist.
  TestImage grey({comp(1, 1, 8)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetotif(grey.image, path("no/such/dir/x.tif").c_str()), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("imagetotif:failed to open " + path("no/such/dir/x.tif") +
                                                         " for writing\n"),
            std::string::npos);
}

// Covers a failure while data is being written, in contrast to the failure to open in the previous
// test.
TEST_F(TifFiles, PartialOutputIsRemoved) {
  expect_partial_output_removed(imagetotif, 3, path("big.tif"), "imagetotif: failed to write");
}
