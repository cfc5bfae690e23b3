#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epb_fixture.h"
#include "program_support.h"

namespace {

// Two protected codestreams of one image, each damaged in a different place,
// decoded in one batch run with correction: both come out as the image.
TEST(DecoderMainCorrection, RepairsEveryFileOfAFolder) {
  ScratchDir dir;
  const PnmImage image = pattern_image(32, 24, 3, 255);
  write_pnm(dir.file("image.ppm"), image);
  ASSERT_EQ(run_twcompress({"-i", dir.file("image.ppm"), "-o", dir.file("clean.j2k"), "-t", "16,16"}).status, 0);
  const epb_fixture::protected_codestream p =
      epb_fixture::protect(read_file_bytes(dir.file("clean.j2k")), {1, 1, 128});
  ScratchDir batch;
  std::vector<uint8_t> a = p.bytes, b = p.bytes;
  for (int i = 0; i < 20; ++i) a[6 + i] ^= 0xA5;
  for (int i = 0; i < 10; ++i) b[p.epbs[2].post_start + 40 + i] ^= 0x3C;
  write_file_bytes(batch.file("a.j2k"), a);
  write_file_bytes(batch.file("b.j2k"), b);
  const ProgramRun run = run_twexpand({"-ImgDir", batch.path(), "-OutFor", "ppm", "-W", "c=3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_pnm(batch.file("a.ppm")).samples, image.samples);
  EXPECT_EQ(read_pnm(batch.file("b.ppm")).samples, image.samples);
  EXPECT_EQ(count_of(run.out, "[INFO] - 20 symbol errors corrected"), 1u) << run.out;
  EXPECT_EQ(count_of(run.out, "[INFO] - 10 symbol errors corrected"), 1u);
}

}  // namespace
