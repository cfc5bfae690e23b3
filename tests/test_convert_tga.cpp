/*
 * Checks reading and writing of uncompressed TGA files, mostly with files built byte by byte. A
 * test fills a TgaHeader, turns it into 18 bytes, appends the ID, colour map and pixel bytes it
 * needs, and compares the planes read with the expected ones. Pixels are stored blue, green, red,
 * then alpha, and the descriptor bit of value 32 says that the first stored row is the top one.
 * Written files are compared byte for byte, and where GraphicsMagick is installed it serves as an
 * independent judge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"

namespace {

struct TgaFiles : ConvertFiles {
  // Binds the fixture's params, so it can serve where a function of the file name alone is wanted.
  tkw_image *read_tga(const char *file) { return tgatoimage(file, &params); }
  // Reads a file made of the given bytes, keeping what the reader printed.
  tkw_image *read(const std::string &content, std::string *printed = nullptr) {
    write_text(path("in.tga"), content);
    return read_with(tgatoimage, path("in.tga"), printed);
  }
};

// The fields of an 18-byte header that the tests vary.
struct TgaHeader {
  // Type 2 is uncompressed true colour. The defaults describe one 24-bit pixel, so three bytes
  // after the header complete the file.
  int width = 1, height = 1, bits = 24, descriptor = 0, type = 2;
  int id_length = 0, map_length = 0, map_bits = 0;
};

std::string header(const TgaHeader &h) {
  // Byte 1, the colour map type, stays 0 even when map_length is set, so the colour map tests show
  // that the reader goes by the length. One-byte fields are cut to 8 bits, so callers must keep
  // them within 0 to 255.
  std::string bytes = {static_cast<char>(h.id_length), 0, static_cast<char>(h.type)};
  bytes += le16(0) + le16(static_cast<uint32_t>(h.map_length)) + static_cast<char>(h.map_bits);
  bytes += le16(0) + le16(0) + le16(static_cast<uint32_t>(h.width)) + le16(static_cast<uint32_t>(h.height));
  return bytes + static_cast<char>(h.bits) + static_cast<char>(h.descriptor);
}

TgaHeader sized(int width, int height, int bits = 24, int descriptor = 0) {
  TgaHeader h;
  h.width = width;
  h.height = height;
  h.bits = bits;
  h.descriptor = descriptor;
  return h;
}

// The same file with its rows stored in the other order.
std::string rows_reversed(const std::string &file, int width, int height, int pixel_bytes) {
  const size_t row = static_cast<size_t>(width) * pixel_bytes;
  // Assumes that the pixels follow the header directly, with no ID or colour map between. Anything
  // after the last row is dropped.
  std::string result = file.substr(0, 18);
  // Flips only the row order bit, so the alpha bits survive: 0 becomes 32 and 8 becomes 40.
  result[17] = static_cast<char>(result[17] ^ 32);
  for (int y = height - 1; y >= 0; --y) result += file.substr(18 + y * row, row);
  return result;
}

// An 8-bit PAM file of RGB (depth 3) or RGB with alpha (depth 4) noise.
void write_noise_pam(const std::string &path, int width, int height, int depth) {
  std::string bytes = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
                      std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + (depth == 4 ? "RGB_ALPHA" : "RGB") +
                      "\nENDHDR\n";
  // A fixed seed gives the same picture on every run; the unsigned arithmetic wraps by definition.
  uint32_t seed = 99;
  for (int i = 0; i < width * height * depth; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
    // cycles.
    bytes += static_cast<char>(seed >> 16);
  }
  write_text(path, bytes);
}

}  // namespace

// GraphicsMagick writes rows bottom first; the same pixels stored top first
// are the same image to GraphicsMagick and to our reader; what we write (top
// first) GraphicsMagick finds equal to the source.
TEST_F(TgaFiles, AgreesWithGraphicsMagickInBothRowOrders) {
  if (!have_graphicsmagick()) GTEST_SKIP() << "GraphicsMagick (gm) is not installed";
  struct Kind {
    const char *name;
    int pixel_bytes;
    const char *raw_kind;
  };
  const Kind kinds[] = {{"24-bit", 3, "rgb"}, {"32-bit", 4, "rgba"}};
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string source = path("source.pam"), bottom_first = path("bottom.tga"), top_first = path("top.tga");
    // Unequal odd sides expose swapped dimensions, and 24-bit rows of 23 x 3 = 69 bytes expose
    // padding to a multiple of four.
    write_noise_pam(source, 23, 11, kind.pixel_bytes);
    ASSERT_EQ(run("gm convert '" + source + "' -compress None '" + bottom_first + "'"), 0);
    const std::string bytes = read_text(bottom_first);
    ASSERT_GE(bytes.size(), 18u);
    // rows_reversed relies on these: uncompressed pixels of the expected depth, and a clear row
    // order bit, so that flipping it means top first.
    ASSERT_EQ(bytes[2], 2);
    ASSERT_EQ(bytes[16], 8 * kind.pixel_bytes);
    ASSERT_EQ(bytes[17] & 32, 0);
    write_text(top_first, rows_reversed(bytes, 23, 11, kind.pixel_bytes));
    // Confirms the hand-made file before the reader is judged by it.
    EXPECT_TRUE(gm_same_pixels(bottom_first, top_first));

    const std::vector<int> channels = kind.pixel_bytes == 4 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 1, 2};
    const auto expected = gm_planes(bottom_first, 8, kind.raw_kind, channels, path("expected.raw"));
    ASSERT_EQ(expected.size(), channels.size());
    expect_planes_and_destroy(read_tga(top_first.c_str()), expected);
    tkw_image *image = read_tga(bottom_first.c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(imagetotga(image, path("out.tga").c_str()), 0);
    tkw_destroy_image(image);
    // 40 is 32 for top row first plus 8 in the low bits, and it is expected for 24-bit output too.
    EXPECT_EQ(read_text(path("out.tga"))[17], 40);
    EXPECT_TRUE(gm_same_pixels(bottom_first, path("out.tga")));
    EXPECT_EQ(gm_planes(path("out.tga"), 8, kind.raw_kind, channels, path("got.raw")), expected);
  }
}

TEST_F(TgaFiles, RowOrderAndWhatComesBeforeThePixels) {
  TgaHeader with_id = sized(1, 1);
  with_id.id_length = 3;
  TgaHeader with_map = sized(1, 1);
  with_map.map_length = 256;
  with_map.map_bits = 24;
  TgaHeader with_short_entries = sized(1, 1);
  with_short_entries.map_length = 2;
  // An entry of 15 bits fills two bytes, so two entries take 4. Rounding down to one byte each
  // would leave two x bytes to be read as blue and green.
  with_short_entries.map_bits = 15;
  const std::string palette_note = "File contains a palette - not yet supported.";
  struct Case {
    const char *name;
    std::string content;
    std::vector<std::vector<int32_t>> planes;
    std::string printed;
  };
  // The stored bytes 01 02 03 are blue 1, green 2, red 3. With descriptor 0 that pixel is in the
  // bottom row, so the red plane is {6, 3}; with 32 it is in the top row, giving {3, 6}. The
  // 256-entry map takes 256 x 3 = 768 bytes. A map is skipped with a note, and the image is still
  // read.
  const Case cases[] = {
      {"descriptor 0: first stored row is the last image row", header(sized(1, 2)) + lit("\x01\x02\x03\x04\x05\x06"),
       {{6, 3}, {5, 2}, {4, 1}}, ""},
      {"descriptor 32: first stored row is the top row", header(sized(1, 2, 24, 32)) + lit("\x01\x02\x03\x04\x05\x06"),
       {{3, 6}, {2, 5}, {1, 4}}, ""},
      {"32 bits: alpha is the fourth component", header(sized(2, 1, 32, 8)) + lit("\x01\x02\x03\x04\x05\x06\x07\x08"),
       {{3, 7}, {2, 6}, {1, 5}, {4, 8}}, ""},
      {"image ID dropped", header(with_id) + "IDs" + lit("\x01\x02\x03"), {{3}, {2}, {1}}, ""},
      {"256-entry colour map of 24 bits skipped", header(with_map) + std::string(768, 'x') + lit("\x01\x02\x03"),
       {{3}, {2}, {1}}, palette_note},
      {"15-bit colour map entries take two bytes", header(with_short_entries) + "xxxx" + lit("\x01\x02\x03"),
       {{3}, {2}, {1}}, palette_note},
  };
  for (const Case &c : cases) {
    std::string printed;
    tkw_image *image = read(c.content, &printed);
    ASSERT_NE(image, nullptr) << c.name;
    EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_SRGB) << c.name;
    EXPECT_EQ(image->components[0].precision, 8) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    expect_planes_and_destroy(image, c.planes);
  }
}

TEST_F(TgaFiles, HostileHeadersAreRefused) {
  const std::string short_read = "\nError: fread return a number of element different from the expected.\n";
  const std::string palette_note = "File contains a palette - not yet supported.";
  TgaHeader long_id = sized(1, 1);
  long_id.id_length = 200;
  TgaHeader grey = sized(1, 1, 8);
  grey.type = 3;
  TgaHeader mapped = sized(1, 1, 8);
  mapped.type = 1;
  mapped.map_length = 2;
  mapped.map_bits = 24;
  TgaHeader huge_map = sized(1, 1);
  // The map claims 65535 x 4 = 262140 bytes but only three follow the header, so nothing is left
  // for the pixels.
  huge_map.map_length = 65535;
  huge_map.map_bits = 32;
  TgaHeader compressed = sized(1, 1);
  compressed.type = 10;
  // Lengths in the header are set against what the file holds: an ID of 200 bytes gets three, and
  // 2 x 2 pixels at 32 bits need 16 bytes and get 15.
  expect_refused(path("in.tga"), [this](const char *file) { return read_tga(file); },
                 {
                     {"empty file", "", short_read},
                     {"header cut short", header(sized(1, 1)).substr(0, 10), short_read},
                     {"image ID beyond the end", header(long_id) + "abc", short_read},
                     {"run-length coded", header(compressed) + "abc", "Sorry, compressed tga files are not currently"},
                     {"8-bit grey", header(grey) + "a", ""},
                     {"8-bit colour-mapped", header(mapped) + "abcdefg", palette_note},
                     {"16 bits per pixel", header(sized(1, 1, 16)) + "ab", ""},
                     {"width 0", header(sized(0, 1)), "tgatoimage:image of"},
                     {"height 0", header(sized(1, 0)), "tgatoimage:image of"},
                     {"pixels cut short", header(sized(2, 2, 32)) + "abcdefghijklmno", "tgatoimage:file holds 15 bytes"},
                     {"colour map beyond the end", header(huge_map) + "abc", palette_note + "tgatoimage:file holds 0"},
                 });
  testing::internal::CaptureStderr();
  EXPECT_EQ(tgatoimage(path("missing.tga").c_str(), &params), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + path("missing.tga") + " for reading !!\n");
}

TEST_F(TgaFiles, WrittenHeadersAndPixels) {
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::vector<std::vector<int32_t>> samples;
    std::string file;
  };
  const std::string top_first_24 = lit("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x18\x28");
  const std::string top_first_32 = lit("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x20\x28");
  // Signed colour is shifted by 128, so -128, 0 and -1 become 00, 80 and 7f, while alpha 100 stays
  // 64 in hex and -100 is clamped to 0. Other depths are scaled to 8 bits and cut down: 2048 x 255
  // / 4095 is about 127.5 and gives 7f. The rows giving 254 pin down the rounding at full scale,
  // which different arithmetic could shift.
  const Case cases[] = {
      {"grey: three equal bytes", {comp(2, 1, 8)}, {{7, 250}}, top_first_24 + lit("\x07\x07\x07\xfa\xfa\xfa")},
      {"grey and alpha", {comp(2, 1, 8), comp(2, 1, 8)}, {{7, 250}, {1, 2}},
       top_first_32 + lit("\x07\x07\x07\x01\xfa\xfa\xfa\x02")},
      {"RGB", {comp(2, 1, 8), comp(2, 1, 8), comp(2, 1, 8)}, {{1, 4}, {2, 5}, {3, 6}},
       top_first_24 + lit("\x03\x02\x01\x06\x05\x04")},
      {"five components: the first three at 24 bits",
       std::vector<tkw_image_comp_params>(5, comp(2, 1, 8)), {{1, 4}, {2, 5}, {3, 6}, {9, 9}, {9, 9}},
       top_first_24 + lit("\x03\x02\x01\x06\x05\x04")},
      {"signed colour offset, alpha without", std::vector<tkw_image_comp_params>(4, comp(2, 1, 8, 1)),
       {{-128, 127}, {0, 0}, {-1, -1}, {100, -100}}, top_first_32 + lit("\x7f\x80\x00\x64\x7f\x80\xff\x00")},
      {"12-bit scaled", {comp(2, 1, 12)}, {{4095, 2048}}, top_first_24 + lit("\xff\xff\xff\x7f\x7f\x7f")},
      {"16-bit 65535 gives 254", {comp(2, 1, 16)}, {{65535, 0}}, top_first_24 + lit("\xfe\xfe\xfe\x00\x00\x00")},
      {"3-bit 7 gives 254", {comp(2, 1, 3)}, {{7, 1}}, top_first_24 + lit("\xfe\xfe\xfe\x24\x24\x24")},
      {"out of range clamped", {comp(2, 1, 8)}, {{300, -5}}, top_first_24 + lit("\xff\xff\xff\x00\x00\x00")},
  };
  for (const Case &c : cases) {
    TestImage image(c.comps);
    for (size_t k = 0; k < c.samples.size(); ++k) image.fill(static_cast<int>(k), c.samples[k]);
    // One name serves every row, so a shorter file after a longer one, such as RGB after grey and
    // alpha, also shows that the old content is fully replaced.
    ASSERT_EQ(imagetotga(image.image, path("out.tga").c_str()), 0) << c.name;
    EXPECT_EQ(read_text(path("out.tga")), c.file) << c.name;
  }
}

TEST_F(TgaFiles, WriteFailures) {
  const std::string unfit = "Unable to create a tga file with such J2K image charateristics.";
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::string output, printed;
  };
  // The header stores each side in 16 bits, so 65535 is the largest width and 65536 is refused.
  const Case cases[] = {
      {"precisions differ", {comp(1, 1, 8), comp(1, 1, 12)}, "out.tga", unfit},
      {"subsampling differs", {comp(2, 2, 8), comp(1, 1, 8, 0, 2), comp(1, 1, 8, 0, 2)}, "out.tga", unfit},
      {"precision 0", {comp(1, 1, 0)}, "out.tga", unfit},
      {"wider than the header holds", {comp(65536, 1, 8)}, "out.tga",
       "ERROR: Image of 65536 x 1 pixels does not fit a tga_header\n"},
      {"folder that does not exist", {comp(1, 1, 8)}, "none/out.tga",
       "ERROR -> failed to open " + path("none/out.tga") + " for writing\n"},
  };
  for (const Case &c : cases) {
    TestImage image(c.comps);
    testing::internal::CaptureStderr();
    EXPECT_EQ(imagetotga(image.image, path(c.output).c_str()), 1) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.name;
    EXPECT_FALSE(exists(path(c.output))) << c.name;
  }
}

TEST_F(TgaFiles, HeaderWriterChecks) {
  struct Case {
    int bits, width, height, written;
    std::string printed;
  };
  // The depth has one byte and each side two, so 256 and 65536 are the first values too large.
  const Case cases[] = {
      {24, 3, 2, 1, ""},
      {0, 3, 2, 0, ""},
      {24, 0, 2, 0, ""},
      {24, 3, 0, 0, ""},
      {256, 3, 2, 0, "ERROR: Wrong bits per pixel inside tga_header"},
      {24, 3, 65536, 0, "ERROR: Image of 3 x 65536 pixels does not fit a tga_header\n"},
  };
  for (const Case &c : cases) {
    output_file file(path("h.tga"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_tgaheader(file, c.bits, c.width, c.height, 0), c.written) << c.bits << " " << c.width;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    // The file is committed even after a refusal, so its size of 0 proves that no part of a header
    // went out before the checks.
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(read_file_bytes(path("h.tga")).size(), c.written ? 18u : 0u);
  }
  output_file file(path("bottom.tga"));
  // 258 is 0x0102 and is stored as 02 01, so swapped bytes would show. The last argument 0 gives
  // descriptor 8, without the 32 found in the files of imagetotga.
  ASSERT_EQ(write_tgaheader(file, 32, 258, 3, 0), 1);
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read_text(path("bottom.tga")),
            lit("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x01\x03\x00\x20\x08"));
}

TEST_F(TgaFiles, PartialOutputIsRemoved) {
  expect_partial_output_removed(imagetotga, 3, path("big.tga"), "failed to write 1 byte for ");
}

TEST_F(TgaFiles, CutAndDamagedFilesFailCleanly) {
  TgaHeader h = sized(3, 2, 32, 32);
  h.id_length = 2;
  h.map_length = 2;
  h.map_bits = 16;
  // ID, map and pixels are all present, 18 + 2 + 4 + 24 = 48 bytes with none to spare, so even a
  // cut of one byte removes pixel data.
  write_text(path("whole.tga"), header(h) + "ID" + "mapp" + std::string(24, '\x33'));
  expect_cuts_fail_cleanly(tgatoimage, path("whole.tga"), 4);
  expect_damage_survived(tgatoimage, path("whole.tga"));
}
