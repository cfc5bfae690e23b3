// Codestreams written by an independent JPEG 2000 encoder decode to the
// samples its own decoder gives: exactly when reversible, within the
// interoperability tolerance when irreversible.
#include <gtest/gtest.h>

#include <fstream>

#include "codec_harness.h"

namespace {

struct InteropCase {
  std::string name;
  bool reversible;
  std::string original, expected;
};

const InteropCase INTEROP_CASES[] = {
    {"v01.jpc", true, "v01.original.ppm", "v01.expected.ppm"},
    {"v02.jpc", true, "v02.original.pgm", "v02.expected.pgm"},
    {"v03.jpc", true, "v03.original.ppm", "v03.expected.ppm"},
    {"v04.jpc", false, "v04.original.ppm", "v04.expected.ppm"},
    {"v05.jpc", true, "v05.original.pgm", "v05.expected.pgm"},
    {"v06.jpc", true, "v06.expected.ppm", "v06.expected.ppm"},
    {"v07.jpc", true, "v07.original.pgm", "v07.expected.pgm"},
    {"v08.jp2", true, "v08.original.ppm", "v08.expected.ppm"},
    {"v09.jpc", true, "v09.original.ppm", "v09.expected.ppm"},
    {"v10.jpc", false, "v10.original.ppm", "v10.expected.ppm"},
};

// The project keeps the small cases; the others are read from the shared
// fixture directory when it is there.
std::string fixture_path(const std::string &name) {
  for (const std::string &dir : {std::string(TEST_DATA_DIR) + "/interop", std::string("/work/shared/interop")}) {
    const std::string path = dir + "/" + name;
    if (std::ifstream(path).good()) return path;
  }
  return "";
}

uint64_t box_field(const std::vector<uint8_t> &b, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | b[at + i];
  return value;
}

// The contents of the contiguous-codestream box of a JP2 file.
std::vector<uint8_t> jp2_codestream(const std::vector<uint8_t> &file) {
  size_t at = 0;
  while (at + 8 <= file.size()) {
    uint64_t length = box_field(file, at, 4);
    size_t header = 8;
    if (length == 1 && at + 16 <= file.size()) {
      length = box_field(file, at + 8, 8);
      header = 16;
    }
    if (length == 0) length = file.size() - at;
    if (length < header || at + length > file.size()) break;
    if (std::memcmp(&file[at + 4], "jp2c", 4) == 0)
      return std::vector<uint8_t>(file.begin() + static_cast<long>(at + header),
                                  file.begin() + static_cast<long>(at + length));
    at += length;
  }
  return {};
}

class Interop : public testing::TestWithParam<InteropCase> {};

TEST_P(Interop, DecodesLikeTheReferenceDecoder) {
  const InteropCase &c = GetParam();
  const std::string path = fixture_path(c.name), expected_path = fixture_path(c.expected),
                    original_path = fixture_path(c.original);
  if (path.empty() || expected_path.empty() || original_path.empty()) GTEST_SKIP() << c.name << " not available";
  std::vector<uint8_t> bytes = read_file_bytes(path);
  if (c.name.find(".jp2") != std::string::npos) bytes = jp2_codestream(bytes);
  ASSERT_FALSE(bytes.empty());
  MessageLog log;
  ImagePtr decoded = decode(bytes, {}, &log);
  ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  ImagePtr expected = read_pnm(expected_path);
  ASSERT_TRUE(expected);
  if (c.reversible) {
    EXPECT_EQ(image_difference(expected.get(), decoded.get()), "");
    return;
  }
  ImagePtr original = read_pnm(original_path);
  ASSERT_EQ(shape_difference(expected.get(), decoded.get()), "");
  // A decode closer to the original than the reference decoder's is not a fault.
  EXPECT_GE(psnr(original.get(), decoded.get()), psnr(original.get(), expected.get()) - 0.3);
  EXPECT_GE(psnr(expected.get(), decoded.get()), 40.0);
  RecordProperty("psnr_original", std::to_string(psnr(original.get(), decoded.get())));
  RecordProperty("psnr_reference", std::to_string(psnr(original.get(), expected.get())));
  RecordProperty("psnr_expected", std::to_string(psnr(expected.get(), decoded.get())));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Interop, testing::ValuesIn(INTEROP_CASES),
                         [](const testing::TestParamInfo<InteropCase> &info) {
                           return info.param.name.substr(0, 3);
                         });

}  // namespace
