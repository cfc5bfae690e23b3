/*
 * Checks PNG reading and writing against two outside judges, libpng and GraphicsMagick, and lets
 * pngcheck examine the files written. Input comes either from libpng, with a fixed pattern of
 * samples for a colour type and depth, or from chunks put together by hand, whose headers can
 * claim what libpng would not write. Files that come out are read back by libpng without widening,
 * which shows the stored depth, colour type and samples as they are. The libpng code sits in
 * functions of its own because its errors leave by a long jump.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"
#include "test_support.h"

namespace {

// What a PNG file made with libpng for a test holds: a pattern of samples in
// the given colour type and bit depth.
struct PngSpec {
  const char *name;
  int color_type, bit_depth;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
};

// Samples per pixel. A palette pixel counts as one, since the file stores only its index.
int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// The width is no multiple of 8, so rows of 1, 2 and 4-bit samples end inside a byte.
constexpr uint32_t WIDTH = 11, HEIGHT = 7;

// Rows of one byte per sample below 8 bits, else the file's own bytes.
std::vector<uint8_t> pattern_rows(const PngSpec &spec) {
  const uint32_t top = (1u << spec.bit_depth) - 1;
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < HEIGHT; ++y)
    for (uint32_t x = 0; x < WIDTH; ++x)
      for (int c = 0; c < channels_of(spec.color_type); ++c) {
        // Unsigned arithmetic wraps by definition, and the remainder keeps the value within 0 to
        // top. At the first pixel only the channel term counts: 8-bit RGB starts with 0, 977 % 256
        // = 209 and 1954 % 256 = 162.
        const uint32_t value = ((x * 2654435761u) ^ (y * 40503u) ^ (c * 977u)) % (top + 1);
        if (spec.bit_depth == 16) rows.push_back(static_cast<uint8_t>(value >> 8));
        rows.push_back(static_cast<uint8_t>(value));
      }
  return rows;
}

// Holds no object with a destructor: libpng's errors jump back into it.
bool write_png_file(FILE *file, const PngSpec *spec, png_bytepp rows, const png_color *palette, int palette_size,
                    const png_byte *alphas, const png_color_16 *transparent) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Must come before the calls below, which jump back here on an error. png and info are set
  // earlier and not changed until they are destroyed, so they still hold their values after a
  // jump.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, WIDTH, HEIGHT, spec->bit_depth, spec->color_type,
               spec->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  // The palette and tRNS must be set before png_write_info, which writes them out. In a palette
  // file tRNS is the list of alphas; in grey and RGB files it is the single colour in transparent,
  // and the list is empty.
  if (spec->color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, palette_size);
  if (spec->transparency) png_set_tRNS(png, info, alphas, palette_size, transparent);
  png_write_info(png, info);
  // The rows hold one byte per sample; this makes libpng pack them to the bit depth.
  if (spec->bit_depth < 8) png_set_packing(png);
  // Runs through the Adam7 passes by itself, so interlaced files need no loop here.
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void write_png(const std::string &path, const PngSpec &spec) {
  std::vector<uint8_t> bytes = pattern_rows(spec);
  // Derived from the data, so it fits both layouts: 11 bytes for 1-bit grey, 11 * 3 * 2 = 66 for
  // 16-bit RGB.
  const size_t row_bytes = bytes.size() / HEIGHT;
  std::vector<png_bytep> rows;
  for (uint32_t y = 0; y < HEIGHT; ++y) rows.push_back(bytes.data() + y * row_bytes);
  // One entry for each index the depth can hold, such as 16 for 4 bits, so no pixel points outside
  // the palette.
  const int palette_size = spec.color_type == PNG_COLOR_TYPE_PALETTE ? 1 << spec.bit_depth : 0;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  for (int i = 0; i < palette_size; ++i) {
    // The casts keep the low eight bits: entry 7 has red 259 - 256 = 3. Green falls by one per
    // entry, so no two colours are the same.
    palette.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 11)});
    // Entry 0 is fully transparent, entry 1 has alpha 93, and entry 3 wraps to 279 - 256 = 23.
    alphas.push_back(static_cast<png_byte>(i * 93));
  }
  // The colour of the first pixel is the transparent one of grey and RGB files.
  png_color_16 transparent{};
  transparent.gray = transparent.red = static_cast<png_uint_16>(spec.bit_depth == 16 ? bytes[0] << 8 | bytes[1] : bytes[0]);
  // With 16 bits a channel takes two bytes, high one first, so green starts at byte 2 instead of
  // byte 1.
  if (spec.color_type == PNG_COLOR_TYPE_RGB) {
    const bool wide = spec.bit_depth == 16;
    transparent.green = static_cast<png_uint_16>(wide ? bytes[2] << 8 | bytes[3] : bytes[1]);
    transparent.blue = static_cast<png_uint_16>(wide ? bytes[4] << 8 | bytes[5] : bytes[2]);
  }
  FILE *file = std::fopen(path.c_str(), "wb");
  // ASSERT needs a function returning void and leaves just this one: the calling test runs on.
  ASSERT_NE(file, nullptr);
  const bool written =
      write_png_file(file, &spec, rows.data(), palette.data(), palette_size, alphas.data(), &transparent);
  // Closed before the result is checked, since a failed ASSERT_TRUE returns at once.
  std::fclose(file);
  ASSERT_TRUE(written);
}

// The header, significant bits and samples of a PNG file as libpng reads it
// without transforms (samples below 8 bits one to a value).
struct PngContent {
  // The depth stays 0 when the file cannot be opened, which no case expects, so the comparison
  // fails.
  int bit_depth = 0, color_type = 0;
  png_color_8 significant{};
  std::vector<uint32_t> values;
};

// The samples collect in the caller's object, so a jump on a libpng error passes over no
// destructor in this function.
bool read_png_content(FILE *file, PngContent *content) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  content->bit_depth = png_get_bit_depth(png, info);
  content->color_type = png_get_color_type(png, info);
  png_color_8p significant = nullptr;
  // The pointer leads into libpng's own data, hence the copy. Without an sBIT chunk the fields
  // stay 0.
  if (png_get_sBIT(png, info, &significant) != 0) content->significant = *significant;
  // Packing has to be asked for before png_read_update_info, so that the row size below counts one
  // byte per sample.
  if (content->bit_depth < 8) png_set_packing(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  png_bytep row = static_cast<png_bytep>(png_malloc(png, row_bytes));
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row, nullptr);
    for (size_t i = 0; i < row_bytes; i += content->bit_depth == 16 ? 2 : 1)
      content->values.push_back(content->bit_depth == 16 ? row[i] << 8 | row[i + 1] : row[i]);
  }
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

PngContent read_png(const std::string &path) {
  PngContent content;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return content;
  read_png_content(file, &content);
  std::fclose(file);
  return content;
}

struct PngFiles : ConvertFiles {
  tkw_image *read(const std::string &file, std::string *printed = nullptr) {
    return read_with(pngtoimage, file, printed);
  }
};

// After the name come colour type, bit depth, interlacing and tRNS. PNG allows palettes only up to
// 8 bits, and RGB or alpha channels only from 8 bits up.
const PngSpec PNG_CASES[] = {
    {"palette, 1 bit", PNG_COLOR_TYPE_PALETTE, 1},
    {"palette, 2 bits", PNG_COLOR_TYPE_PALETTE, 2},
    {"palette, 4 bits", PNG_COLOR_TYPE_PALETTE, 4},
    {"palette, 8 bits", PNG_COLOR_TYPE_PALETTE, 8},
    {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 4, false, true},
    {"grey, 1 bit", PNG_COLOR_TYPE_GRAY, 1},
    {"grey, 2 bits", PNG_COLOR_TYPE_GRAY, 2},
    {"grey, 4 bits", PNG_COLOR_TYPE_GRAY, 4},
    {"grey, 8 bits", PNG_COLOR_TYPE_GRAY, 8},
    {"grey, 16 bits", PNG_COLOR_TYPE_GRAY, 16},
    {"grey with tRNS, 2 bits", PNG_COLOR_TYPE_GRAY, 2, false, true},
    {"grey with tRNS, 16 bits", PNG_COLOR_TYPE_GRAY, 16, false, true},
    {"grey and alpha, 8 bits", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"grey and alpha, 16 bits", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
    {"RGB, 8 bits", PNG_COLOR_TYPE_RGB, 8},
    {"RGB, 16 bits", PNG_COLOR_TYPE_RGB, 16},
    {"RGB with tRNS", PNG_COLOR_TYPE_RGB, 8, false, true},
    {"RGBA, 8 bits", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"RGBA, 16 bits", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    {"interlaced grey, 2 bits", PNG_COLOR_TYPE_GRAY, 2, true},
    {"interlaced palette with tRNS", PNG_COLOR_TYPE_PALETTE, 4, true, true},
    {"interlaced RGB, 8 bits", PNG_COLOR_TYPE_RGB, 8, true},
    {"interlaced RGBA, 16 bits", PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
};

// A tRNS chunk counts as alpha, because the reader is expected to turn it into a fourth plane.
bool has_alpha(const PngSpec &spec) {
  return spec.transparency || spec.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
         spec.color_type == PNG_COLOR_TYPE_RGB_ALPHA;
}

// The samples GraphicsMagick decodes from the file. It takes no alpha from
// the tRNS chunk of an RGB file, so that alpha follows the PNG rule here: 0
// where a pixel has the tRNS colour (that of the first pixel), else opaque.
std::vector<std::vector<int32_t>> expected_planes(const PngSpec &spec, const std::string &file,
                                                  const std::string &raw) {
  const int depth = spec.bit_depth == 16 ? 16 : 8;
  if (spec.color_type == PNG_COLOR_TYPE_RGB && spec.transparency) {
    auto planes = gm_planes(file, depth, "rgb", {0, 1, 2}, raw);
    planes.emplace_back();
    for (size_t i = 0; i < planes[0].size(); ++i) {
      const bool clear = planes[0][i] == planes[0][0] && planes[1][i] == planes[1][0] && planes[2][i] == planes[2][0];
      planes[3].push_back(clear ? 0 : (1 << depth) - 1);
    }
    return planes;
  }
  // Grey files are decoded as rgb or rgba too, since the reader is expected to give three colour
  // planes for them.
  if (has_alpha(spec)) return gm_planes(file, depth, "rgba", {0, 1, 2, 3}, raw);
  return gm_planes(file, depth, "rgb", {0, 1, 2}, raw);
}

}  // namespace

// Every kind of PNG file reads as GraphicsMagick reads it; what we write of
// it passes pngcheck and reads back the same.
TEST_F(PngFiles, ReadingCheckedAgainstGraphicsMagick) {
  if (!have_graphicsmagick()) GTEST_SKIP() << "GraphicsMagick (gm) is not installed";
  for (const PngSpec &spec : PNG_CASES) {
    SCOPED_TRACE(spec.name);
    const std::string input = path("in.png");
    write_png(input, spec);
    const bool alpha = has_alpha(spec);
    const int precision = spec.bit_depth == 16 ? 16 : 8;
    const auto expected = expected_planes(spec, input, path("expected.raw"));
    tkw_image *image = read(input);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->numcomps, alpha ? 4 : 3);
    EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_SRGB);
    EXPECT_EQ(image->components[0].precision, precision);
    EXPECT_EQ(planes_of(image), expected);

    const std::string output = path("out.png");
    ASSERT_EQ(imagetopng(image, output.c_str()), 0);
    // The single quotes keep the shell from splitting the path, which must hold no quote itself.
    EXPECT_EQ(run("pngcheck -q '" + output + "'"), 0);
    tkw_image *again = read(output);
    ASSERT_NE(again, nullptr);
    // The yardstick is still GraphicsMagick's decoding, not the image that was just written.
    EXPECT_EQ(planes_of(again), expected);
    tkw_destroy_image(again);
    tkw_destroy_image(image);
  }
}

TEST_F(PngFiles, ImageAreaFollowsOriginAndSubsampling) {
  params.image_origin_x = 10;
  params.image_origin_y = 20;
  TestImage grey({comp(5, 4, 8)});
  ASSERT_EQ(imagetopng(grey.image, path("in.png").c_str()), 0);
  tkw_image *image = read(path("in.png"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->x0, 10);
  EXPECT_EQ(image->y0, 20);
  // One step per sample: 10 + 5 = 15 across and 20 + 4 = 24 down.
  EXPECT_EQ(image->x1, 15);
  EXPECT_EQ(image->y1, 24);
  tkw_destroy_image(image);
}

namespace {

void append_be32(std::vector<uint8_t> &bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// One chunk with its length and CRC.
void put_chunk(std::vector<uint8_t> &bytes, const char *type, const std::vector<uint8_t> &data) {
  append_be32(bytes, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so its start is marked after the
  // length.
  const size_t start = bytes.size();
  bytes.insert(bytes.end(), type, type + 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  append_be32(bytes, static_cast<uint32_t>(crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start))));
}

// A PNG file whose header claims an 8-bit RGB image of the given size, with
// an empty image data chunk.
std::vector<uint8_t> claimed_png(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<uint8_t> header;
  append_be32(header, width);
  append_be32(header, height);
  header.insert(header.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
  // The checksums are right, so a refusal comes from the claimed size or the empty data and not
  // from a damaged chunk.
  put_chunk(bytes, "IHDR", header);
  put_chunk(bytes, "IDAT", {});
  put_chunk(bytes, "IEND", {});
  return bytes;
}

}  // namespace

// Hostile and broken files give a message, no image and no file left open.
TEST_F(PngFiles, RefusedFiles) {
  write_png(path("whole.png"), {"RGB", PNG_COLOR_TYPE_RGB, 8});
  const std::vector<uint8_t> whole = read_file_bytes(path("whole.png"));
  std::vector<uint8_t> bad_crc = whole;
  // The signature takes 8 bytes, length and type 8 and the header data 13, so this is byte 29, the
  // first of the IHDR CRC.
  bad_crc[8 + 8 + 13] ^= 1;
  struct Case {
    const char *name;
    std::vector<uint8_t> content;
    std::string printed;  // the start of the first line printed
  };
  const std::string not_png = "pngtoimage: " + path("in.png") + " is no valid PNG file\n";
  // Cutting 30 bytes takes the 12 of IEND, the 4 of the IDAT CRC and 14 of compressed data. 20000
  // x 20000 stays within libpng's default limits on width and height, so the reader's own check
  // has to stop its 1,200,000,000 samples.
  const Case cases[] = {
      {"empty file", {}, not_png},
      {"short signature", {137, 80, 78, 71}, not_png},
      {"wrong signature", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, not_png},
      {"only the signature", std::vector<uint8_t>(whole.begin(), whole.begin() + 8), "libpng error: "},
      {"cut inside the image data", std::vector<uint8_t>(whole.begin(), whole.end() - 30), "libpng error: "},
      {"header with a wrong CRC", bad_crc, "libpng error: IHDR: CRC error"},
      {"width beyond the limits", claimed_png(1u << 30, 1), "libpng warning: Image width exceeds user limit"},
      {"too many samples", claimed_png(20000, 20000), "pngtoimage:image of 20000 x 20000 pixels with 3 components"},
      {"no image data", claimed_png(3, 3), "libpng error: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(path("in.png"), c.content);
    // Counted after the input is written, so a difference comes from the reader.
    const int open_before = open_file_count();
    std::string printed;
    tkw_image *image = read(path("in.png"), &printed);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(open_file_count(), open_before);
    // Searching backwards from position 0 tests for a beginning; more output may follow.
    EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
    tkw_destroy_image(image);
  }
  std::string printed;
  EXPECT_EQ(read(path("missing.png"), &printed), nullptr);
  EXPECT_EQ(printed, "pngtoimage: can not open " + path("missing.png") + "\n");
}

// A valid interlaced file cut at every length, or with bytes changed, gives
// no image or a whole one, and never leaves the file open.
TEST_F(PngFiles, TruncatedAndDamagedFilesFailCleanly) {
  write_png(path("whole.png"), {"interlaced RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 16, true});
  expect_cuts_fail_cleanly(pngtoimage, path("whole.png"), 4);
  expect_damage_survived(pngtoimage, path("whole.png"));
}

// ---------------------------------------------------------------- writing

TEST_F(PngFiles, WrittenDepthsLayoutsAndSamples) {
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::vector<std::vector<int32_t>> samples;
    int bit_depth, color_type;
    int significant;  // the sBIT of every written channel
    std::vector<uint32_t> values;
  };
  // 12 bits grow to 16 by repeating their top bits: 2048 gives (2048 << 4) + (2048 >> 8) = 32776.
  // 4 bits grow to 8 likewise, 8 * 16 + 8 = 136, but 3 bits are only shifted, 7 << 5 = 224. Grey
  // alone keeps 1, 2 or 4 bits; with alpha PNG needs at least 8. Signed samples are raised by half
  // the range, so -32768 becomes 0. The values run pixel by pixel with the channels side by side.
  const Case cases[] = {
      {"12-bit RGB at 16 bits", {comp(2, 1, 12), comp(2, 1, 12), comp(2, 1, 12)}, {{4095, 2048}, {0, 1}, {2, 3}},
       16, PNG_COLOR_TYPE_RGB, 16, {65535, 0, 32, 32776, 16, 48}},
      {"4-bit grey, packed", {comp(3, 1, 4)}, {{15, 8, 0}}, 4, PNG_COLOR_TYPE_GRAY, 4, {15, 8, 0}},
      {"1-bit grey", {comp(3, 1, 1)}, {{1, 0, 1}}, 1, PNG_COLOR_TYPE_GRAY, 1, {1, 0, 1}},
      {"2-bit grey", {comp(2, 1, 2)}, {{3, 2}}, 2, PNG_COLOR_TYPE_GRAY, 2, {3, 2}},
      {"4-bit grey and alpha at 8 bits", {comp(1, 1, 4), comp(1, 1, 4)}, {{15}, {8}}, 8, PNG_COLOR_TYPE_GRAY_ALPHA,
       8, {255, 136}},
      {"3-bit grey and alpha at 8 bits", {comp(1, 1, 3), comp(1, 1, 3)}, {{7}, {1}}, 8, PNG_COLOR_TYPE_GRAY_ALPHA,
       8, {224, 32}},
      {"signed 16-bit grey and alpha", {comp(1, 1, 16, 1), comp(1, 1, 16, 1)}, {{-32768}, {0}}, 16,
       PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0, 32768}},
      {"five components: RGBA, the fifth left out",
       {comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8), comp(1, 1, 8)}, {{1}, {2}, {3}, {4}, {5}}, 8,
       PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4}},
      {"samples beyond the precision are held to it", {comp(3, 1, 8)}, {{-1, 256, 255}}, 8, PNG_COLOR_TYPE_GRAY,
       8, {0, 255, 255}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(c.comps);
    for (size_t k = 0; k < c.samples.size(); ++k) image.fill(static_cast<int>(k), c.samples[k]);
    ASSERT_EQ(imagetopng(image.image, path("out.png").c_str()), 0);
    EXPECT_EQ(run("pngcheck -q '" + path("out.png") + "'"), 0);
    const PngContent got = read_png(path("out.png"));
    EXPECT_EQ(got.bit_depth, c.bit_depth);
    EXPECT_EQ(got.color_type, c.color_type);
    // sBIT uses the gray field for grey files and red, green and blue for colour ones, so only the
    // fields in use are compared.
    const bool colour = (c.color_type & PNG_COLOR_MASK_COLOR) != 0;
    EXPECT_EQ(colour ? got.significant.red : got.significant.gray, c.significant);
    if (colour) {
      EXPECT_EQ(got.significant.green, c.significant);
      EXPECT_EQ(got.significant.blue, c.significant);
    }
    if ((c.color_type & PNG_COLOR_MASK_ALPHA) != 0) {
      EXPECT_EQ(got.significant.alpha, c.significant);
    }
    EXPECT_EQ(got.values, c.values);
  }
}

TEST_F(PngFiles, RefusedImagesLeaveNoFile) {
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::string printed;
  };
  const std::string out = path("out.png");
  // PNG has no 3-bit grey, so a lone 3-bit component is refused, though with an alpha it is
  // written at 8 bits in the test above. The last two rows have components of differing size,
  // which cannot share the pixels of one PNG.
  const Case cases[] = {
      {"3-bit grey", {comp(1, 1, 3)}, "imagetopng: can not create " + out + "\n\twrong bit_depth 3\n"},
      {"17 bits", {comp(1, 1, 17), comp(1, 1, 17)}, "imagetopng: can not create " + out + "\n\twrong bit_depth 17\n"},
      {"a subsampled second component", {comp(4, 4, 8), comp(2, 2, 8, 0, 2)}, "imagetopng: can not create " + out + "\n"},
      {"an alpha of another size", {comp(2, 2, 8), comp(2, 2, 8), comp(2, 2, 8), comp(1, 2, 8)},
       "imagetopng: can not create " + out + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(c.comps);
    testing::internal::CaptureStderr();
    EXPECT_EQ(imagetopng(image.image, out.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_FALSE(exists(out));
  }
  TestImage grey({comp(1, 1, 8)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetopng(grey.image, path("no/such/dir/x.png").c_str()), 1);
  // A directory that does not exist gives the result 1 without a message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PngFiles, PartialOutputIsRemoved) {
  expect_partial_output_removed(imagetopng, 3, path("big.png"), "imagetopng: failed to write");
}
