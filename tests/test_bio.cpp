/*
 * Checks the bit writer and reader of bio.h against one packing rule: bits go most significant
 * first, and the byte after an 0xFF carries only seven of them below a zero top bit. Writer cases
 * pass through write_runs and compare exact bytes, reader cases start from fixed bytes, and the
 * last test feeds the writer's output back to the reader.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bio.h"

namespace {

struct BitRun {
  uint32_t value;
  int count;
};

struct WriteCase {
  const char *name;
  std::vector<BitRun> runs;
  std::vector<uint8_t> bytes;
};

// Writes the runs into a range of the given room and flushes; returns the flush result.
int write_runs(const std::vector<BitRun> &runs, std::vector<uint8_t> &out, int32_t room) {
  // The 0xEE fill makes a byte that is counted as used but was not written stand out in the
  // comparison.
  out.assign(room, 0xEE);
  bitio *bio = bitio_create();
  bitio_start_write(bio, out.data(), room);
  for (const BitRun &run : runs) bitio_write(bio, run.value, run.count);
  // The flush has to come before the byte count because it can add bytes: with no runs it still
  // gives one 0x00, and after a final 0xFF it adds the byte that must follow.
  const int failed = bitio_flush(bio);
  out.resize(bitio_bytes_used(bio));
  bitio_destroy(bio);
  return failed;
}

TEST(BitWriter, FlushedHeadersMatchTheStuffingRule) {
  // In the "runs across stuffed bytes" case, 3, 14 and 3 bits make seventeen ones and then 101.
  // Eight ones fill 0xFF, seven go into 0x7F, and the remaining 11101 is padded with zeros to
  // 0xE8.
  const WriteCase cases[] = {
      {"eight ones", {{0xFF, 8}}, {0xFF, 0x00}},
      {"nine ones", {{0x1FF, 9}}, {0xFF, 0x40}},
      {"seven bits", {{0x55, 7}}, {0xAA}},
      {"no bits", {}, {0x00}},
      {"wide value", {{0x12345678, 32}}, {0x12, 0x34, 0x56, 0x78}},
      {"after FF only seven bits", {{0xFF, 8}, {0x7F, 7}, {1, 1}}, {0xFF, 0x7F, 0x80}},
      {"zero count writes nothing", {{0xFFFFFFFF, 0}, {0x3, 2}}, {0xC0}},
      {"bits above the count are left out", {{0xF0F, 4}, {0x3, 1}}, {0xF8}},
      {"runs across stuffed bytes", {{0x7, 3}, {0x3FFF, 14}, {0x5, 3}}, {0xFF, 0x7F, 0xE8}},
      {"a count above 32 leads with zeros", {{0xFFFFFFFF, 34}}, {0x3F, 0xFF, 0x7F, 0xFF, 0x70}},
  };
  for (const WriteCase &c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(write_runs(c.runs, out, 16), 0) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST(BitWriter, FlushFailsWhenRoomRanOutEarlier) {
  std::vector<uint8_t> out;
  EXPECT_EQ(write_runs({{0xABCDEF, 24}}, out, 2), 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(write_runs({{0xFF, 8}}, out, 1), 1) << "no room for the byte after FF";
}

TEST(BitReader, ReadsStuffedBytesAndZerosPastTheEnd) {
  uint8_t bytes[] = {0xFF, 0x7F, 0xA5};
  bitio *bio = bitio_create();
  // The range stops before 0xA5, so a read beyond it would show up as nonzero bits.
  bitio_start_read(bio, bytes, 2);
  EXPECT_EQ(bitio_read(bio, 15), 0x7FFFu);
  EXPECT_EQ(bitio_read(bio, 8), 0u) << "past the range bits read as zero";
  EXPECT_EQ(bitio_bytes_used(bio), 2);
  bitio_start_read(bio, bytes + 2, 1);
  EXPECT_EQ(bitio_read(bio, 32), 0xA5000000u);
  bitio_start_read(bio, bytes, 0);
  EXPECT_EQ(bitio_read(bio, 32), 0u);
  EXPECT_EQ(bitio_read(bio, 5), 0u);
  EXPECT_EQ(bitio_bytes_used(bio), 0);
  bitio_destroy(bio);
}

TEST(BitReader, AlignConsumesTheByteAfterAFinalFF) {
  uint8_t bytes[] = {0xFF, 0x00, 0x12};
  bitio *bio = bitio_create();
  bitio_start_read(bio, bytes, 3);
  EXPECT_EQ(bitio_read(bio, 8), 0xFFu);
  EXPECT_EQ(bitio_align_read(bio), 0);
  EXPECT_EQ(bitio_bytes_used(bio), 2);
  bitio_start_read(bio, bytes, 1);
  EXPECT_EQ(bitio_read(bio, 3), 7u);
  EXPECT_EQ(bitio_align_read(bio), 1) << "the stuffed byte is missing";
  bitio_start_read(bio, bytes + 2, 1);
  EXPECT_EQ(bitio_read(bio, 3), 0u);
  EXPECT_EQ(bitio_align_read(bio), 0);
  EXPECT_EQ(bitio_bytes_used(bio), 1);
  bitio_destroy(bio);
}

TEST(BitIo, RoundTripOfMixedRuns) {
  std::vector<BitRun> runs;
  uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The top five bits give counts from 1 to 32. The lowest seed bit alternates, so every other
    // run is all ones and 0xFF bytes are frequent.
    const int count = static_cast<int>(seed >> 27) + 1;
    const uint32_t value = (seed & 1) ? 0xFFFFFFFFu : seed * 2654435761u;
    // A shift by 32 is undefined for a 32-bit value, so a full-width run skips the mask. Shorter
    // ones are masked because the reader returns just the bits counted.
    runs.push_back({count == 32 ? value : value & ((1u << count) - 1), count});
  }
  std::vector<uint8_t> out;
  ASSERT_EQ(write_runs(runs, out, 4096), 0);
  ASSERT_NE(out.back(), 0xFF);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == 0xFF) {
      EXPECT_LT(out[i + 1], 0x80) << "byte after FF at " << i;
    }
  }
  bitio *bio = bitio_create();
  bitio_start_read(bio, out.data(), static_cast<int32_t>(out.size()));
  for (const BitRun &run : runs) EXPECT_EQ(bitio_read(bio, run.count), run.value);
  EXPECT_EQ(bitio_align_read(bio), 0);
  EXPECT_EQ(bitio_bytes_used(bio), static_cast<int32_t>(out.size()));
  bitio_destroy(bio);
}

}  // namespace
