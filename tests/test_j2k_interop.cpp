// Codestreams written by an independent JPEG 2000 encoder decode to the
// samples its own decoder gives: exactly when reversible, within the
// interoperability tolerance when irreversible.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "jp2_boxes.h"

namespace {

struct InteropCase {
  std::string codestream;
  bool reversible;
  std::string original;   // the image the encoder was given
  std::string reference;  // the reference decoder's samples (irreversible cases only)
};

// Files live in tests/data/interop. Each distinct original is stored once:
// v01/v04/v08 share v01's, v02/v07 share v02's, v05/v11 share v05's,
// v03/v09/v10/v12 share v10.original.ppm, and v06's and v13's is
// tests/data/odd-97x61.ppm. JP2 files are decoded as JP2 files, and the
// codestream of their contiguous-codestream box alone to the same image. For every
// reversible case the reference decoder's output is byte-identical to the
// original, so the original is the expected image.
const InteropCase INTEROP_CASES[] = {
    {"v01.jpc", true, "v01.original.ppm", ""},
    {"v02.jpc", true, "v02.original.pgm", ""},
    {"v03.jpc", true, "v10.original.ppm", ""},
    {"v04.jpc", false, "v01.original.ppm", "v04.expected.ppm"},
    {"v05.jpc", true, "v05.original.pgm", ""},
    {"v06.jpc", true, "../odd-97x61.ppm", ""},
    {"v07.jpc", true, "v02.original.pgm", ""},
    {"v08.jp2", true, "v01.original.ppm", ""},
    {"v09.jpc", true, "v10.original.ppm", ""},
    {"v10.jpc", false, "v10.original.ppm", "v10.expected.ppm"},
    {"v11.jp2", true, "v05.original.pgm", ""},
    {"v12.jp2", false, "v10.original.ppm", "v12.expected.ppm"},
    {"v13.jp2", true, "../odd-97x61.ppm", ""},
};

void PrintTo(const InteropCase &c, std::ostream *os) { *os << c.codestream; }

std::string fixture_path(const std::string &name) { return std::string(TEST_DATA_DIR) + "/interop/" + name; }

class Interop : public testing::TestWithParam<InteropCase> {};

TEST_P(Interop, DecodesLikeTheReferenceDecoder) {
  const InteropCase &c = GetParam();
  std::vector<uint8_t> bytes = read_file_bytes(fixture_path(c.codestream));
  ASSERT_FALSE(bytes.empty()) << c.codestream;
  const bool jp2 = c.codestream.find(".jp2") != std::string::npos;
  DecodeOptions options;
  if (jp2) options.format = TKW_CODEC_JP2;
  MessageLog log;
  ImagePtr decoded = decode(bytes, options, &log);
  ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  if (jp2) {
    bytes_t codestream = contents_of(bytes, find_box(walk_boxes(bytes), "jp2c"));
    EXPECT_EQ(image_difference(decode(codestream).get(), decoded.get()), "");
  }
  ImagePtr original = read_pnm(fixture_path(c.original));
  ASSERT_TRUE(original) << c.original;
  if (c.reversible) {
    EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
    return;
  }
  ImagePtr reference = read_pnm(fixture_path(c.reference));
  ASSERT_TRUE(reference) << c.reference;
  ASSERT_EQ(shape_difference(reference.get(), decoded.get()), "");
  // A decode closer to the original than the reference decoder's is not a fault.
  EXPECT_GE(psnr(original.get(), decoded.get()), psnr(original.get(), reference.get()) - 0.3);
  EXPECT_GE(psnr(reference.get(), decoded.get()), 40.0);
  RecordProperty("psnr_original", std::to_string(psnr(original.get(), decoded.get())));
  RecordProperty("psnr_reference", std::to_string(psnr(original.get(), reference.get())));
  RecordProperty("psnr_expected", std::to_string(psnr(reference.get(), decoded.get())));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Interop, testing::ValuesIn(INTEROP_CASES),
                         [](const testing::TestParamInfo<InteropCase> &info) {
                           return info.param.codestream.substr(0, 3);
                         });

}  // namespace
