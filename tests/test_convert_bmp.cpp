/*
 * Tests bmptoimage and imagetobmp from both ends: hand-built byte strings go into the reader and
 * the decoded planes are compared, while images with known samples go into the writer and the file
 * is compared byte by byte. Small builders assemble header, palette and pixel data, so a test can
 * bend one field and leave the others valid. Files store the bottom row first but planes list the
 * top row first, so expected values look reversed next to their bytes. One test uses
 * GraphicsMagick as an independent judge and is skipped without it. The others cover refused
 * headers, failing writes, and cut or damaged files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline_support.h"
#include "convert.h"
#include "convert_support.h"

namespace {

struct BmpFiles : ConvertFiles {
  // Passes the fixture's own params, so a test that changes them beforehand changes how the file
  // is read.
  tkw_image *read_bmp(const char *file) { return bmptoimage(file, &params); }
  // Reads a file made of the given bytes, keeping what the reader printed.
  tkw_image *read(const std::string &content, std::string *printed = nullptr) {
    // Each call overwrites the same in.bmp, so only the latest content is on disk.
    write_text(path("in.bmp"), content);
    return read_with(bmptoimage, path("in.bmp"), printed);
  }
};

// The 54 header bytes of a bitmap whose pixel data follows a palette of
// palette_entries entries.
std::string header(int32_t width, int32_t height, int bits, uint32_t compression = 0, uint32_t colours_used = 0,
                   uint32_t palette_entries = 0, uint32_t info_size = 40) {
  // The offset follows palette_entries, not colours_used, so the two can disagree on purpose. With
  // 256 entries the pixel data starts at 54 + 1024 = 1078.
  const uint32_t offset = 54 + 4 * palette_entries;
  // The string is 54 bytes long whatever info_size claims; that argument changes only the field.
  // Negative sizes pass through the unsigned cast as their two's complement bits, so -1 is stored
  // as ff ff ff ff. The file size and image size fields stay 0, and the files read successfully
  // below show that the reader does not depend on them.
  return "BM" + le32(0) + le32(0) + le32(offset) + le32(info_size) + le32(static_cast<uint32_t>(width)) +
         le32(static_cast<uint32_t>(height)) + le16(1) + le16(static_cast<uint32_t>(bits)) + le32(compression) +
         le32(0) + le32(0) + le32(0) + le32(colours_used) + le32(0);
}

// Palette entries (blue, green, red, reserved) of the given grey or colour values.
std::string palette(const std::vector<std::vector<int>> &entries) {
  // Entries are given as red, green, blue and stored in reverse with a zero byte after them: {200,
  // 100, 50} becomes the bytes 50, 100, 200, 0.
  std::string bytes;
  for (const std::vector<int> &rgb : entries) {
    bytes += static_cast<char>(rgb[2]);
    bytes += static_cast<char>(rgb[1]);
    bytes += static_cast<char>(rgb[0]);
    bytes += '\0';
  }
  return bytes;
}

// An 8-bit file of the given palette (colours-used field = its size) and data.
std::string indexed(int32_t width, int32_t height, uint32_t compression, const std::vector<std::vector<int>> &entries,
                    const std::string &data) {
  // The same count fills the colours-used field and moves the pixel offset, so data starts right
  // after the palette. Ten entries put it at 54 + 40 = 94.
  const uint32_t count = static_cast<uint32_t>(entries.size());
  return header(width, height, 8, compression, count, count) + palette(entries) + data;
}

// Entry n has the grey value 10 * n, so an expected sample names its index directly: 70 came from
// index 7. Index 0 is black, the same value as a pixel that no run-length code reached.
const std::vector<std::vector<int>> GREYS = {{0, 0, 0}, {10, 10, 10}, {20, 20, 20}, {30, 30, 30}, {40, 40, 40},
                                             {50, 50, 50}, {60, 60, 60}, {70, 70, 70}, {80, 80, 80}, {90, 90, 90}};

}  // namespace

// Each kind GraphicsMagick writes is read as GraphicsMagick reads it, and
// what we write of it GraphicsMagick finds equal to the source.
TEST_F(BmpFiles, AgreesWithGraphicsMagick) {
  if (!have_graphicsmagick()) GTEST_SKIP() << "GraphicsMagick (gm) is not installed";
  // A width of 37 makes both layouts need padding: 111 bytes of 24-bit pixels fill a row of 112,
  // and 37 indexes fill a row of 40.
  ASSERT_EQ(run("gm convert -size 37x13 plasma:fractal -depth 8 '" + path("source.ppm") + "'"), 0);
  // bits and compression are what the header of the generated file must hold; components is how
  // many planes the reader must make of it.
  struct Kind {
    const char *name;
    const char *gm_options;
    int bits, compression, components;
  };
  const Kind kinds[] = {
      {"24-bit", "", 24, 0, 3},
      {"8-bit palette", "-colors 200 -type Palette -compress None", 8, 0, 3},
      {"8-bit run-length coded", "-colors 200 -type Palette -compress RLE", 8, 1, 3},
      {"8-bit grey palette", "-colorspace gray -colors 200 -type Palette -compress None", 8, 0, 1},
      {"8-bit grey run-length coded", "-colorspace gray -colors 200 -type Palette -compress RLE", 8, 1, 1},
  };
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string input = path("in.bmp");
    ASSERT_EQ(run("gm convert '" + path("source.ppm") + "' " + kind.gm_options + " BMP3:'" + input + "'"), 0);
    const std::vector<uint8_t> bytes = read_file_bytes(input);
    // Guards the fixed byte positions read next.
    ASSERT_GE(bytes.size(), 54u);
    // Bytes 28 and 30 are the low bytes of the depth and compression fields. Checking them proves
    // that GraphicsMagick wrote the kind named in the table; otherwise a case could pass without
    // exercising its branch of the reader.
    ASSERT_EQ(bytes[28], kind.bits);
    ASSERT_EQ(bytes[30], kind.compression);
    const std::vector<int> channels = kind.components == 3 ? std::vector<int>{0, 1, 2} : std::vector<int>{0};
    // The reference comes from the generated file, not from source.ppm, because reducing colours
    // or turning to grey has already changed the pixels.
    const auto expected = gm_planes(input, 8, kind.components == 3 ? "rgb" : "gray", channels, path("expected.raw"));

    tkw_image *image = read_bmp(input.c_str());
    ASSERT_NE(image, nullptr);
    // Must stop the test on a mismatch, since the loop below indexes both the image and the
    // expected planes by component.
    ASSERT_EQ(image->numcomps, kind.components);
    for (int c = 0; c < kind.components; ++c) EXPECT_EQ(plane(image, c), expected[c]) << "component " << c;

    const std::string output = path("out.bmp");
    EXPECT_EQ(imagetobmp(image, output.c_str()), 0);
    EXPECT_TRUE(gm_same_pixels(input, output));
    // Reads our own output back as well, so reader and writer must agree with each other and not
    // only with GraphicsMagick.
    expect_planes_and_destroy(read_bmp(output.c_str()), expected);
    tkw_destroy_image(image);
  }
}

// Feeds the reader valid or tolerated layouts and compares every sample. The cases fix the rules
// for row padding, palette size, the choice between one and three components, and run-length codes
// that overrun a row, the bitmap or the file.
TEST_F(BmpFiles, StoredRowsAndPalettes) {
  struct Case {
    const char *name;
    std::string content;
    int width, components;
    std::vector<std::vector<int32_t>> planes;  // one per component, top row first
  };
  // In the delta case, 00 02 01 01 moves one right and one up from the bottom left, so 01 05 puts
  // a single 50 in the middle of the top row. In the cut literal case, 00 03 announces three
  // indexes for a two-pixel row: 10 and 20 are stored, the third index and its padding byte are
  // skipped, and decoding resumes at 00 00. In the five-wide case the padding bytes are 09, so
  // reading them as pixels would show up as stray 90s.
  const Case cases[] = {
      {"24-bit one pixel wide: rows of 4 bytes, bottom row first",
       header(1, 2, 24) + lit("\x01\x02\x03\x00\x04\x05\x06\x00"), 1, 3, {{6, 3}, {5, 2}, {4, 1}}},
      {"24-bit whatever the compression field says", header(1, 1, 24, 3) + lit("\x01\x02\x03\x00"), 1, 3,
       {{3}, {2}, {1}}},
      {"8-bit five wide: three padding bytes skipped",
       indexed(5, 2, 0, GREYS, lit("\x01\x02\x03\x04\x05\x09\x09\x09\x06\x07\x08\x09\x00\x09\x09\x09")), 5, 1,
       {{60, 70, 80, 90, 0, 10, 20, 30, 40, 50}}},
      {"one colour entry makes three components",
       indexed(2, 1, 0, {{0, 0, 0}, {200, 100, 50}}, lit("\x01\x00\x00\x00")), 2, 3, {{200, 0}, {100, 0}, {50, 0}}},
      {"indexes beyond the entries read are black", indexed(2, 1, 0, {{7, 7, 7}}, lit("\x00\xfe\x00\x00")), 2, 1,
       {{7, 0}}},
      {"colours used 0 means 256 entries",
       header(1, 1, 8, 0, 0, 256) + std::string(255 * 4, '\0') + lit("\x09\x09\x09\x00") + lit("\xff\x00\x00\x00"), 1,
       1, {{9}}},
      {"colours used 300 means 256 entries",
       header(1, 1, 8, 0, 300, 256) + std::string(255 * 4, '\0') + lit("\x01\x02\x03\x00") + lit("\xff\x00\x00\x00"), 1,
       3, {{3}, {2}, {1}}},
      {"run of three, end of line, end of bitmap", indexed(4, 2, 1, GREYS, lit("\x03\x07\x00\x00\x00\x01")), 4, 1,
       {{0, 0, 0, 0, 70, 70, 70, 0}}},
      {"a run of six on a four-pixel row writes four", indexed(4, 2, 1, GREYS, lit("\x06\x02\x00\x00\x02\x03")),
       4, 1, {{30, 30, 0, 0, 20, 20, 20, 20}}},
      {"a literal run cut at the row end skips the rest of the run",
       indexed(2, 2, 1, GREYS, lit("\x00\x03\x01\x02\x03\x00\x00\x00\x02\x09\x00\x01")), 2, 1, {{90, 90, 10, 20}}},
      {"a literal run of even length has no padding byte",
       indexed(3, 1, 1, GREYS, lit("\x00\x04\x01\x02\x03\x04\x00\x01")), 3, 1, {{10, 20, 30}}},
      {"a delta moves right and up", indexed(3, 2, 1, GREYS, lit("\x00\x02\x01\x01\x01\x05\x00\x01")), 3, 1,
       {{0, 50, 0, 0, 0, 0}}},
      {"a delta beyond the row writes nothing", indexed(2, 1, 1, GREYS, lit("\x00\x02\xff\x00\x02\x04\x00\x01")), 2, 1,
       {{0, 0}}},
      {"a delta beyond the last row ends the bitmap", indexed(2, 1, 1, GREYS, lit("\x00\x02\x00\xff\x02\x04")), 2, 1,
       {{0, 0}}},
      {"codes that end with the file keep what was decoded", indexed(2, 2, 1, GREYS, lit("\x01\x03\x00\x03\x05")), 2,
       1, {{0, 0, 30, 50}}},
  };
  for (const Case &c : cases) {
    tkw_image *image = read(c.content);
    ASSERT_NE(image, nullptr) << c.name;
    // The number of components follows the palette: one entry with unequal red, green and blue is
    // enough for three, otherwise the result is a single grey plane.
    ASSERT_EQ(image->numcomps, c.components) << c.name;
    EXPECT_EQ(image->color_space, c.components == 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY) << c.name;
    for (int k = 0; k < c.components; ++k) {
      EXPECT_EQ(image->components[k].width, c.width) << c.name;
      EXPECT_EQ(image->components[k].precision, 8) << c.name;
      EXPECT_EQ(plane(image, k), c.planes[k]) << c.name << ", component " << k;
    }
    tkw_destroy_image(image);
  }
}

// Each row gives a name, the file's bytes and the text expected from the reader. The cut-short
// rows count padding too: a 2 by 2 image of 24 bits needs two rows of 8 bytes, so 8 bytes are half
// of it, and a 5 by 2 indexed image needs 16, not 10.
TEST_F(BmpFiles, HostileHeadersAreRefused) {
  const std::string refused = "bmptoimage:image of";
  const std::string short_read = "\nError: fread return a number of element different from the expected.\n";
  // The rows add the depth in brackets. Depth 8 also ends here when its compression is 2, although
  // the same depth is read with compression 0 or 1.
  const std::string other = "Other system than 24 bits/pixels or 8 bits (no RLE coding) is not yet implemented ";
  expect_refused(path("in.bmp"), [this](const char *file) { return read_bmp(file); },
                 {
                     {"empty file", "", "Error, not a BMP file!\n"},
                     {"one byte", "B", "Error, not a BMP file!\n"},
                     {"wrong signature", "BX" + header(1, 1, 24).substr(2) + "abcd", "Error, not a BMP file!\n"},
                     {"core header of 12 bytes", header(1, 1, 24, 0, 0, 0, 12) + "abcd",
                      "Error, unknown BMP header size 12\n"},
                     {"header cut short", header(1, 1, 24).substr(0, 30), "Error, the BMP header is cut short"},
                     {"header cut before its size", "BM" + std::string(10, '\0'), "Error, the BMP header is cut short"},
                     {"negative width", header(-1, 1, 24) + "abcd", refused},
                     {"top row first (negative height)", header(1, -1, 24) + "abcd", refused},
                     {"width 0", header(0, 1, 24), refused},
                     {"huge size", header(100000, 100000, 24) + "abcd", refused},
                     {"largest negative width", header(INT32_MIN, 1, 8, 1, 1, 1) + lit("\x00\x00\x00\x00"), refused},
                     {"huge run-length coded size", indexed(60000, 60000, 1, GREYS, ""), refused},
                     {"16 bits per pixel", header(1, 1, 16) + "abcd", other + "[16]\n"},
                     {"4 bits per pixel", header(1, 1, 4) + "abcd", other + "[4]\n"},
                     {"8 bits, compression 2", header(1, 1, 8, 2) + "abcd", other + "[8]\n"},
                     {"24-bit pixels cut short", header(2, 2, 24) + "abcdefgh", "bmptoimage:file holds 8 bytes"},
                     {"8-bit pixels cut short", indexed(5, 2, 0, GREYS, "abcdefg"), "bmptoimage:file holds 7 bytes"},
                     {"palette cut short", header(1, 1, 8, 0, 4, 4) + "abcdefgh", short_read},
                     {"pixel data beyond the end", header(1, 1, 24).replace(10, 4, le32(1000)) + "abcd",
                      "bmptoimage:file holds 0 bytes"},
                 });
  // Kept apart from the table because this case needs a file that does not exist, while each row
  // there supplies content.
  testing::internal::CaptureStderr();
  EXPECT_EQ(bmptoimage(path("missing.bmp").c_str(), &params), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + path("missing.bmp") + " for reading !!\n");
}

TEST_F(BmpFiles, WrittenHeadersAndRows) {
  TestImage rgb({comp(1, 2, 8), comp(1, 2, 8), comp(1, 2, 8)});
  rgb.fill(0, {1, 4});
  rgb.fill(1, {2, 5});
  rgb.fill(2, {3, 6});
  ASSERT_EQ(imagetobmp(rgb.image, path("rgb.bmp").c_str()), 0);
  // Each row is three bytes padded to four, so the pixel data takes 8 bytes. The bottom row comes
  // first and each pixel is stored blue, green, red: samples 4, 5, 6 of the lower row become 06 05
  // 04 00.
  EXPECT_EQ(read_text(path("rgb.bmp")), "BM" + le32(54 + 8) + le32(0) + le32(54) + le32(40) + le32(1) + le32(2) +
                                            le16(1) + le16(24) + le32(0) + le32(8) + le32(7834) + le32(7834) +
                                            le32(0) + le32(0) + lit("\x06\x05\x04\x00\x03\x02\x01\x00"));

  // Components that differ in subsampling give an 8-bit grey file of component 0.
  TestImage subsampled({comp(2, 1, 8), comp(1, 1, 8, 0, 2), comp(1, 1, 8, 0, 2)});
  subsampled.fill(0, {9, 200});
  ASSERT_EQ(imagetobmp(subsampled.image, path("grey.bmp").c_str()), 0);
  const std::string grey = read_text(path("grey.bmp"));
  // 1078 is the 54-byte header plus 256 palette entries of 4 bytes; the row of two samples is
  // padded to 4. The check must stop the test on failure because the substr calls below rely on
  // this length.
  ASSERT_EQ(grey.size(), 1078u + 4);
  EXPECT_EQ(grey.substr(0, 54), "BM" + le32(1078 + 4) + le32(0) + le32(1078) + le32(40) + le32(2) + le32(1) +
                                    le16(1) + le16(8) + le32(0) + le32(4) + le32(7834) + le32(7834) + le32(256) +
                                    le32(256));
  // Samples one entry of the grey palette: entry 37 holds 37 (hex 25) in all three colours, so an
  // index equals its grey level.
  EXPECT_EQ(grey.substr(54 + 4 * 37, 4), lit("\x25\x25\x25\x00"));
  EXPECT_EQ(grey.substr(1078), lit("\x09\xc8\x00\x00"));
}

TEST_F(BmpFiles, SamplesReducedToEightBits) {
  // bytes is the expected pixel row of the file, and note is the exact standard output, empty when
  // the component already has 8 bits.
  struct Case {
    const char *name;
    int precision, is_signed;
    std::vector<int32_t> samples;
    std::string bytes;
    std::string note;
  };
  // The 16-bit results match (v + 128) >> 8 held to 255: 127 gives 0, 128 gives 1, 32767 gives
  // 128, and 65535 would reach 256 without the limit. Signed samples are first raised by half
  // their range, so with 12 bits 0 becomes 2048, which reduces to 128.
  const Case cases[] = {
      {"16-bit rounded by half a step", 16, 0, {65535, 32767, 127, 128}, lit("\xff\x80\x00\x01"),
       "BMP CONVERSION: Truncating component 0 from 16 bits to 8 bits\n"},
      {"signed 8-bit offset", 8, 1, {-128, 127, 0, -1}, lit("\x00\xff\x80\x7f"), ""},
      {"out of range clamped", 8, 0, {-5, 300, 255, 0}, lit("\x00\xff\xff\x00"), ""},
      {"signed 12-bit", 12, 1, {-2048, 2047, 0, 7}, lit("\x00\xff\x80\x80"),
       "BMP CONVERSION: Truncating component 0 from 12 bits to 8 bits\n"},
  };
  for (const Case &c : cases) {
    // Four samples fill a row exactly, so no padding bytes appear in the expected data.
    TestImage image({comp(4, 1, c.precision, c.is_signed)});
    image.fill(0, c.samples);
    const CapturedStreams printed = capture_streams([&] { EXPECT_EQ(imagetobmp(image.image, path("s.bmp").c_str()), 0); });
    EXPECT_EQ(printed.out, c.note) << c.name;
    EXPECT_EQ(read_text(path("s.bmp")).substr(1078), c.bytes) << c.name;
  }
  // Only the messages matter here, so the samples are left unfilled: one note is due for each
  // reduced component, in order.
  TestImage rgb({comp(1, 1, 10), comp(1, 1, 10), comp(1, 1, 10)});
  EXPECT_EQ(capture_streams([&] { imagetobmp(rgb.image, path("rgb.bmp").c_str()); }).out,
            "BMP CONVERSION: Truncating component 0 from 10 bits to 8 bits\n"
            "BMP CONVERSION: Truncating component 1 from 10 bits to 8 bits\n"
            "BMP CONVERSION: Truncating component 2 from 10 bits to 8 bits\n");
}

TEST_F(BmpFiles, WriteFailures) {
  TestImage shallow({comp(1, 1, 4)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetobmp(shallow.image, path("s.bmp").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported precision: 4\n");
  // The depth must be refused before the output is opened, or an empty file would remain.
  EXPECT_FALSE(exists(path("s.bmp")));

  TestImage grey({comp(1, 1, 8)});
  // The folder "none" is not created, so opening the output fails whatever the image holds.
  const std::string unwritable = path("none/x.bmp");
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetobmp(grey.image, unwritable.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR -> failed to open " + unwritable + " for writing\n");

  // Nothing to write: no file, and a failure.
  grey.image->components[0].width = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetobmp(grey.image, path("e.bmp").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR -> no samples to write in " + path("e.bmp") + "\n");
  EXPECT_FALSE(exists(path("e.bmp")));
  // Restores the width so that the missing sample buffer is the only reason for the next failure.
  grey.image->components[0].width = 1;

  int32_t *const samples = grey.image->components[0].samples;
  grey.image->components[0].samples = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetobmp(grey.image, path("n.bmp").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR -> no samples to write in " + path("n.bmp") + "\n");
  EXPECT_FALSE(exists(path("n.bmp")));
  // Gives the buffer back to the image before it goes out of scope; without this the image would
  // no longer hold the pointer to its samples.
  grey.image->components[0].samples = samples;
}

TEST_F(BmpFiles, PartialOutputIsRemoved) {
  expect_partial_output_removed(imagetobmp, 3, path("big.bmp"), "ERROR -> failed to write ");
}

// Run-length coded files are cut but not damaged: a damaged size field may
// rightly claim an image of millions of pixels that no code reaches, which
// only costs time here.
TEST_F(BmpFiles, CutAndDamagedFilesFailCleanly) {
  // components is the plane count expected of the file; damaged says whether altered bytes are
  // tried besides cut lengths.
  struct Whole {
    std::string content;
    int components;
    bool damaged;
  };
  // The third file walks through each kind of run-length code: a run, an end of line, a literal
  // run with padding, a delta and the end of bitmap. After the literal run stops at column 3, the
  // delta moves to column 4 of the top row, where the final run of two has room for one pixel. Its
  // palette entries are not grey, hence three components.
  const Whole files[] = {
      {header(3, 2, 24) + std::string(24, '\x55'), 3, true},
      {indexed(5, 2, 0, GREYS, std::string(16, '\x03')), 1, true},
      {indexed(5, 3, 1, {{1, 2, 3}, {4, 5, 6}},
               lit("\x03\x01\x00\x00\x00\x03\x01\x00\x01\x00\x00\x02\x01\x01\x02\x01\x00\x01")),
       3, false},
  };
  for (const Whole &whole : files) {
    // Both checks below start from this intact file, so it is rewritten for each entry.
    write_text(path("whole.bmp"), whole.content);
    expect_cuts_fail_cleanly(bmptoimage, path("whole.bmp"), whole.components);
    if (whole.damaged) expect_damage_survived(bmptoimage, path("whole.bmp"));
  }
}
