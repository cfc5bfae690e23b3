#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_support.h"

namespace {

// An image of four tiles written by twcompress with error protection.
struct ProtectedFile {
  PnmImage image = pattern_image(48, 40, 3, 255);
  std::vector<uint8_t> bytes;
};

ProtectedFile protected_file(const std::string &protection, const std::string &extension = "j2k") {
  ScratchDir dir;
  ProtectedFile file;
  const std::string output = dir.file("image." + extension);
  write_pnm(dir.file("image.ppm"), file.image);
  const ProgramRun run = run_twcompress({"-i", dir.file("image.ppm"), "-o", output, "-t", "24,24", "-W", protection});
  EXPECT_EQ(run.status, 0) << run.err;
  file.bytes = read_file_bytes(output);
  return file;
}

uint32_t be_at(const std::vector<uint8_t> &b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

// Where the segments of a protected codestream stand: the main-header EPB,
// COD, the first SOT and where the first tile-part's packets begin.
struct Places {
  size_t main_epb = 0, cod = 0, first_sot = 0, first_packets = 0;
};

Places places_in(const std::vector<uint8_t> &b) {
  Places p;
  p.main_epb = be_at(b, 4, 2) + 4;
  size_t at = p.main_epb;
  for (; be_at(b, at, 2) != 0xFF90; at += 2 + be_at(b, at + 2, 2))
    if (be_at(b, at, 2) == 0xFF52) p.cod = at;
  p.first_sot = at;
  for (at += 12; be_at(b, at, 2) != 0xFF93;) at += 2 + be_at(b, at + 2, 2);
  p.first_packets = at + 2;
  return p;
}

// Decodes with twexpand, correction on or off; the run and the samples.
struct Expanded {
  ProgramRun run;
  std::vector<int> samples;
};

Expanded expand(const std::vector<uint8_t> &bytes, bool correct, const std::string &extension = "j2k") {
  ScratchDir dir;
  write_file_bytes(dir.file("in." + extension), bytes);
  std::vector<std::string> words{"-i", dir.file("in." + extension), "-o", dir.file("out.ppm")};
  if (correct) words.insert(words.end(), {"-W", "c=3"});
  Expanded out{run_twexpand(words), {}};
  if (file_exists(dir.file("out.ppm"))) out.samples = read_pnm(dir.file("out.ppm")).samples;
  return out;
}

void damage(std::vector<uint8_t> &bytes, size_t position, int count) {
  for (int i = 0; i < count; ++i) bytes.at(position + static_cast<size_t>(i)) ^= static_cast<uint8_t>(0xA5 + i);
}

TEST(DecoderMainCorrection, CleanProtectedFileDecodesWithoutCorrections) {
  for (const char *protection : {"h,p", "h=16,p=32", "h=128,p=40"}) {
    SCOPED_TRACE(protection);
    const ProtectedFile file = protected_file(protection);
    const Expanded plain = expand(file.bytes, false);
    const Expanded corrected = expand(file.bytes, true);
    EXPECT_EQ(corrected.run.status, 0) << corrected.run.err;
    EXPECT_EQ(corrected.samples, file.image.samples);
    EXPECT_EQ(plain.samples, file.image.samples);
    EXPECT_EQ(count_of(corrected.run.out, "symbol errors corrected"), 0u);
    EXPECT_EQ(count_of(corrected.run.out, "unrecoverable"), 0u);
    EXPECT_EQ(count_of(corrected.run.out, "- CRC is OK\n") > 0,
              std::string(protection).find("16") != std::string::npos);
    EXPECT_EQ(count_of(corrected.run.err, "[WARNING]") + count_of(corrected.run.err, "[ERROR]"), 0u);
  }
}

// Damage of k bytes, k up to the code's reach, in the places the protection
// covers: decoded with correction the image is the clean one and the repair
// is reported once with k; without correction the decode fails or differs.
TEST(DecoderMainCorrection, DamageWithinTheCodesReachIsRepaired) {
  using place_fn = size_t (*)(const Places &);
  struct Case {
    const char *name;
    const char *protection;
    place_fn place;
    std::vector<int> counts;
  } cases[] = {
      {"SIZ (RS(160,64) pre data)", "h,p", [](const Places &) -> size_t { return 8; }, {1, 20, 43}},
      {"COD (predefined post data)", "h,p", [](const Places &p) { return p.cod + 9; }, {1, 20, 40}},
      {"COD (RS(128,32) post data)", "h=128,p", [](const Places &p) { return p.cod + 9; }, {1, 20}},
      {"SOT (RS(80,25) pre data)", "h,p", [](const Places &p) { return p.first_sot + 4; }, {1, 8, 21}},
      {"packets (RS(40,13))", "h,p", [](const Places &p) { return p.first_packets; }, {1, 13}},
      {"packets (RS(128,32))", "h,p=128", [](const Places &p) { return p.first_packets; }, {1, 32}},
  };
  for (const Case &c : cases) {
    const ProtectedFile file = protected_file(c.protection);
    const Places places = places_in(file.bytes);
    for (int count : c.counts) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << count << " bytes");
      std::vector<uint8_t> damaged = file.bytes;
      damage(damaged, c.place(places), count);
      const Expanded plain = expand(damaged, false);
      EXPECT_TRUE(plain.run.status != 0 || plain.samples != file.image.samples) << "the damage must bite";
      const Expanded corrected = expand(damaged, true);
      EXPECT_EQ(corrected.run.status, 0) << corrected.run.err;
      EXPECT_EQ(corrected.samples, file.image.samples);
      EXPECT_EQ(count_of(corrected.run.out, "symbol errors corrected"), 1u) << corrected.run.out;
      EXPECT_EQ(count_of(corrected.run.out, "[INFO] - " + std::to_string(count) + " symbol errors corrected"), 1u);
    }
  }
}

TEST(DecoderMainCorrection, MainHeaderDamageBeyondRepairSwitchesCorrectionOff) {
  // 49 of the main-header EPB's 96 pre parity bytes: one more than t.
  const ProtectedFile file = protected_file("h,p");
  std::vector<uint8_t> damaged = file.bytes;
  damage(damaged, places_in(damaged).main_epb + 13, 49);
  const Expanded corrected = expand(damaged, true);
  EXPECT_EQ(corrected.run.status, 0);
  EXPECT_EQ(corrected.samples, file.image.samples) << "a plain decode";
  EXPECT_EQ(count_of(corrected.run.err, "[WARNING] Couldn't find the MH EPB: disabling JPWL\n"), 1u);
  EXPECT_EQ(count_of(corrected.run.out, "symbol errors corrected"), 0u);
}

// Packet data longer than one EPB may protect are covered by a series of
// EPBs, each continuing where the previous one's post data ended: damage
// under the first and under the second EPB of the series is repaired by each.
TEST(DecoderMainCorrection, EpbSeriesRepairsThePacketsOneAfterAnother) {
  ScratchDir dir;
  const std::string image = std::string(TEST_DATA_DIR) + "/photo-192.ppm";
  ASSERT_EQ(run_twcompress({"-i", image, "-o", dir.file("a.j2k"), "-W", "h,p"}).status, 0);
  std::vector<uint8_t> bytes = read_file_bytes(dir.file("a.j2k"));
  const size_t packets = places_in(bytes).first_packets;
  const size_t first_piece = 13 * (65450 / 27);  // bytes the series' first EPB protects with RS(40,13)
  ASSERT_GT(bytes.size(), packets + first_piece + 100);
  damage(bytes, packets + 100, 5);
  damage(bytes, packets + first_piece + 5, 10);
  const Expanded clean = expand(read_file_bytes(dir.file("a.j2k")), false);
  const Expanded corrected = expand(bytes, true);
  EXPECT_EQ(corrected.samples, clean.samples);
  EXPECT_EQ(count_of(corrected.run.out, "[INFO] EPB("), 6u) << corrected.run.out;
  EXPECT_EQ(count_of(corrected.run.out, "[INFO] - 5 symbol errors corrected"), 1u);
  EXPECT_EQ(count_of(corrected.run.out, "[INFO] - 10 symbol errors corrected"), 1u);
}

// In a JP2 file the codestream follows the file's boxes; its positions
// count from the start of the file.
TEST(DecoderMainCorrection, ProtectedJp2FileIsRepaired) {
  const ProtectedFile file = protected_file("h,p", "jp2");
  std::vector<uint8_t> damaged = file.bytes;
  size_t soc = 0;
  while (soc + 4 <= damaged.size() && be_at(damaged, soc, 4) != 0xFF4FFF51u) ++soc;
  ASSERT_LT(soc + 4, damaged.size());
  damage(damaged, soc + 8, 20);
  const Expanded plain = expand(damaged, false, "jp2");
  EXPECT_TRUE(plain.run.status != 0 || plain.samples != file.image.samples);
  const Expanded corrected = expand(damaged, true, "jp2");
  EXPECT_EQ(corrected.run.status, 0) << corrected.run.err;
  EXPECT_EQ(corrected.samples, file.image.samples);
  EXPECT_EQ(count_of(corrected.run.out, "[INFO] - 20 symbol errors corrected"), 1u) << corrected.run.out;
}

// Two protected codestreams of one image, each damaged in a different place,
// decoded in one batch run with correction: both come out as the image.
TEST(DecoderMainCorrection, RepairsEveryFileOfAFolder) {
  const ProtectedFile file = protected_file("h,p=128");
  const Places places = places_in(file.bytes);
  ScratchDir batch;
  std::vector<uint8_t> a = file.bytes, b = file.bytes;
  damage(a, 6, 20);
  damage(b, places.first_packets + 40, 10);
  write_file_bytes(batch.file("a.j2k"), a);
  write_file_bytes(batch.file("b.j2k"), b);
  const ProgramRun run = run_twexpand({"-ImgDir", batch.path(), "-OutFor", "ppm", "-W", "c=3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_pnm(batch.file("a.ppm")).samples, file.image.samples);
  EXPECT_EQ(read_pnm(batch.file("b.ppm")).samples, file.image.samples);
  EXPECT_EQ(count_of(run.out, "[INFO] - 20 symbol errors corrected"), 1u) << run.out;
  EXPECT_EQ(count_of(run.out, "[INFO] - 10 symbol errors corrected"), 1u);
}

}  // namespace
