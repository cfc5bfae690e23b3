/*
 * Checks rawtoimage and imagetoraw against exact bytes and exact printed text. For reading, a test
 * writes bytes to a file, states their geometry and compares the resulting planes or the refusal;
 * raw data has no header, so the geometry is its only description. For writing, an image is built
 * in memory and the file's bytes are compared, with samples deeper than 8 bits stored most
 * significant byte first. A failed write has to return 1 and leave no file behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline_support.h"
#include "convert.h"
#include "convert_support.h"

namespace {

struct RawFiles : ConvertFiles {
  raw_params raw{};
  // Reads a file made of the given bytes with the geometry, keeping what the reader printed.
  tkw_image *read(const raw_params &geometry, const std::string &content, std::string *printed) {
    raw = geometry;
    write_text(path("in.raw"), content);
    // Capturing starts after the input is written, so only what the reader prints is kept. It must
    // end before the next capture, as gtest allows one on stderr at a time.
    testing::internal::CaptureStderr();
    tkw_image *image = rawtoimage(path("in.raw").c_str(), &params, &raw);
    *printed = testing::internal::GetCapturedStderr();
    return image;
  }
};

const std::string usage_lines =
    "\nError: invalid raw image parameters\nPlease use the Format option -F:\n"
    "-F rawWidth,rawHeight,rawComp,rawBitDepth,s/u (Signed/Unsigned)\n"
    "Example: -i plarn.raw -o plarn.j2k -F 512,512,3,8,u\nAborting\n";

}  // namespace

// Samples are planar: with 4,2,3,8 the first 8 bytes are component 0, the next 8 component 1 and
// the last 8 component 2.
TEST_F(RawFiles, GeometryAndSamples) {
  const std::string not_all_read = "Warning. End of raw file not reached... processing anyway\n";
  struct Case {
    const char *name;
    raw_params geometry;
    std::string content;
    std::vector<std::vector<int32_t>> planes;
    std::string printed;
  };
  // Depths above 8 take two bytes, others one, so 7,7,3,7 needs 7 x 7 x 3 = 147 bytes. A signed
  // sample may come sign-extended or with only its own bits set: at 12 bits both ff fe (-2) and 0f
  // ff (0xfff - 0x1000 = -1) are negative, and at 7 bits 40 gives 64 - 128 = -64.
  const Case cases[] = {
      {"4,2,3,8,u from exactly 24 bytes", {4, 2, 3, 8, 0}, "abcdefghABCDEFGH01234567",
       {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
        {'0', '1', '2', '3', '4', '5', '6', '7'}},
       ""},
      {"one byte more only warns", {4, 2, 3, 8, 0}, "abcdefghABCDEFGH01234567+",
       {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
        {'0', '1', '2', '3', '4', '5', '6', '7'}},
       not_all_read},
      {"signed 8-bit", {2, 1, 1, 8, 1}, lit("\xff\x80"), {{-1, -128}}, ""},
      {"signed 12-bit", {2, 1, 1, 12, 1}, lit("\xff\xfe\x07\xff"), {{-2, 2047}}, ""},
      {"signed 12-bit as the writer stores it", {2, 1, 1, 12, 1}, lit("\x0f\xff\x08\x00"), {{-1, -2048}}, ""},
      {"signed 7-bit as the writer stores it", {3, 1, 1, 7, 1}, lit("\x7f\x40\xff"), {{-1, -64, -1}}, ""},
      {"signed 16-bit", {1, 1, 1, 16, 1}, lit("\x80\x00"), {{-32768}}, ""},
      {"unsigned 16-bit, most significant byte first", {1, 1, 1, 16, 0}, lit("\xfe\xdc"), {{0xfedc}}, ""},
      {"7,7,3,7,u", {7, 7, 3, 7, 0}, std::string(147, '\x01'),
       std::vector<std::vector<int32_t>>(3, std::vector<int32_t>(49, 1)), ""},
  };
  for (const Case &c : cases) {
    std::string printed;
    tkw_image *image = read(c.geometry, c.content, &printed);
    ASSERT_NE(image, nullptr) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_SRGB) << c.name;
    for (int k = 0; k < image->numcomps; ++k) {
      const tkw_image_comp &comp = image->components[k];
      EXPECT_EQ(comp.width, c.geometry.width) << c.name;
      EXPECT_EQ(comp.height, c.geometry.height) << c.name;
      EXPECT_EQ(comp.precision, c.geometry.precision) << c.name;
      EXPECT_EQ(comp.bits_per_pixel, c.geometry.precision) << c.name;
      EXPECT_EQ(comp.is_signed, c.geometry.is_signed) << c.name;
    }
    expect_planes_and_destroy(image, c.planes);
  }
}

TEST_F(RawFiles, RefusedGeometryAndShortFiles) {
  struct Case {
    const char *name;
    raw_params geometry;
    std::string content;
    std::string printed;
  };
  // 4 x 2 x 3 samples need 24 bytes and get 23; two 9-bit samples need 4 and get 3. The huge
  // geometry exceeds 32 bits and the largest exceeds even 64, so a size that wrapped around could
  // look small enough to accept.
  const Case cases[] = {
      {"width 0", {0, 2, 3, 8, 0}, "abc", usage_lines},
      {"precision 0", {4, 2, 3, 0, 0}, "abc", usage_lines},
      {"negative width", {-4, 2, 3, 8, 0}, "abc", usage_lines},
      {"negative height", {4, -2, 3, 8, 0}, "abc", usage_lines},
      {"negative component count", {4, 2, -3, 8, 0}, "abc", usage_lines},
      {"negative precision", {4, 2, 3, -8, 0}, "abc", usage_lines},
      {"deeper than 16 bits", {1, 1, 1, 17, 0}, "abcd",
       "Tarnwick cannot encode raw components with bit depth higher than 16 bits.\n"},
      {"huge geometry", {100000, 100000, 3, 8, 0}, "abc", "rawtoimage:image of 100000 x 100000 pixels"},
      {"largest geometry", {INT32_MAX, INT32_MAX, INT32_MAX, 16, 0}, "abc", "rawtoimage:image of"},
      {"23 bytes for 24", {4, 2, 3, 8, 0}, std::string(23, 'a'),
       "Error reading raw file. End of file probably reached.\n"},
      {"16-bit samples need two bytes", {2, 1, 1, 9, 0}, "abc",
       "Error reading raw file. End of file probably reached.\n"},
  };
  for (const Case &c : cases) {
    std::string printed;
    EXPECT_EQ(read(c.geometry, c.content, &printed), nullptr) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // which lets a row list just the beginning of a message.
    EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << c.name << ": " << printed;
  }
  // A valid geometry leaves the absent file as the one reason to refuse; read() would create its
  // input.
  raw = {1, 1, 1, 8, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(rawtoimage(path("missing.raw").c_str(), &params, &raw), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open " + path("missing.raw") + " for reading !!\nAborting\n");
}

TEST_F(RawFiles, WrittenSamplesAndDescription) {
  TestImage image({comp(2, 1, 12, 1), comp(1, 1, 10), comp(1, 1, 8, 0, 2)});
  image.fill(0, {-1, 2047});
  image.fill(1, {1500});
  image.fill(2, {-2});
  const CapturedStreams printed = capture_streams([&] { EXPECT_EQ(imagetoraw(image.image, path("o.raw").c_str()), 0); });
  EXPECT_EQ(printed.out,
            "Raw image characteristics: 3 components\n"
            "Component 0 characteristics: 2x1x12 signed\n"
            "Component 1 characteristics: 1x1x10 unsigned\n"
            "Component 2 characteristics: 1x1x8 unsigned\n");
  EXPECT_EQ(printed.err, "");
  // -1 and 2047 are stored in 12 bits as 0fff and 07ff. 1500 is masked to 10 bits, not clamped:
  // 1500 - 1024 = 476, or 01dc. -2 in the unsigned 8-bit component becomes fe. Components follow
  // each other with nothing between.
  EXPECT_EQ(read_text(path("o.raw")), lit("\x0f\xff\x07\xff\x01\xdc\xfe"));

  TestImage square({comp(512, 512, 8)});
  const CapturedStreams described = capture_streams([&] { imagetoraw(square.image, path("sq.raw").c_str()); });
  EXPECT_EQ(described.out,
            "Raw image characteristics: 1 components\nComponent 0 characteristics: 512x512x8 unsigned\n");
  EXPECT_EQ(read_file_bytes(path("sq.raw")).size(), 262144u);
}

TEST_F(RawFiles, WriteFailuresLeaveNoFile) {
  struct Case {
    const char *name;
    std::vector<tkw_image_comp_params> comps;
    std::string output, printed;
  };
  // The first row fails only at its second component, so the cleanup is tested with a good
  // component before the bad one.
  const Case cases[] = {
      {"17 bits after a component written", {comp(1, 1, 8), comp(1, 1, 17)}, "o.raw",
       "More than 16 bits per component no handled yet\n"},
      {"33 bits", {comp(1, 1, 33)}, "o.raw", "Error: invalid precision: 33\n"},
      {"0 bits", {comp(1, 1, 0)}, "o.raw", "Error: invalid precision: 0\n"},
      {"folder that does not exist", {comp(1, 1, 8)}, "none/o.raw",
       "Failed to open " + path("none/o.raw") + " for writing !!\n"},
  };
  for (const Case &c : cases) {
    TestImage image(c.comps);
    const CapturedStreams printed =
        capture_streams([&] { EXPECT_EQ(imagetoraw(image.image, path(c.output).c_str()), 1) << c.name; });
    EXPECT_EQ(printed.err, c.printed) << c.name;
    EXPECT_FALSE(exists(path(c.output))) << c.name;
  }
  TestImage no_components({comp(1, 1, 8)});
  // Only the count changes, and it is put back below so that the image is whole again when
  // TestImage goes out of scope.
  no_components.image->numcomps = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(imagetoraw(no_components.image, path("e.raw").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError: invalid raw image parameters\n");
  EXPECT_FALSE(exists(path("e.raw")));
  no_components.image->numcomps = 1;

  TestImage no_samples({comp(1, 1, 8), comp(1, 1, 8)});
  // Kept so the buffer can be put back before cleanup; otherwise nothing would point to it any
  // more.
  int32_t *const samples = no_samples.image->components[1].samples;
  no_samples.image->components[1].samples = nullptr;
  const CapturedStreams printed =
      capture_streams([&] { EXPECT_EQ(imagetoraw(no_samples.image, path("n.raw").c_str()), 1); });
  EXPECT_EQ(printed.err, "Error: a component has no samples\n");
  EXPECT_FALSE(exists(path("n.raw")));
  no_samples.image->components[1].samples = samples;
}

TEST_F(RawFiles, PartialOutputIsRemoved) {
  // Here the failure comes from writing data, not from the image or the folder, so output has
  // begun by the time it must be removed.
  expect_partial_output_removed(imagetoraw, 3, path("big.raw"), "failed to write 1 byte for ");
}
