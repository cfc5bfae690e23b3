#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os2.h"
#include "tarnwick.h"
#include "timer.h"

namespace {

bool is_live(void *block) {
  uint32_t size = 1, flags = 0;
  return DosQueryMem(block, &size, &flags) == NO_ERROR;
}

}  // namespace

TEST(Memory, CallocGivesZeroedBlock) {
  auto *block = static_cast<uint8_t *>(qrlmem_calloc(3, 5));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(block[i], 0);
  qrlmem_free(block);
}

// Blocks around the size from which planes are mapped on their own (4 MiB)
// come zeroed, hold data to their last byte, keep their size through a move
// to a block of the other kind, and are released exactly once.
TEST(Memory, BigBlocksAreZeroedMovedAndReleasedLikeSmallOnes) {
  constexpr uint32_t kBig = 4u << 20;
  struct Case {
    uint32_t size;
    uint32_t moved_size;
  };
  for (const Case c : {Case{kBig - 1, kBig + 4099}, Case{kBig, 100}, Case{3 * kBig + 5, kBig}}) {
    auto *block = static_cast<uint8_t *>(qrlmem_calloc(static_cast<int32_t>(c.size), 1));
    ASSERT_NE(block, nullptr) << c.size;
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[c.size / 2], 0);
    EXPECT_EQ(block[c.size - 1], 0);
    uint32_t size = 0xFFFFFFFFu, flags = 0;
    ASSERT_EQ(DosQueryMem(block, &size, &flags), NO_ERROR);
    EXPECT_EQ(size, c.size);
    block[0] = 7;
    block[c.size - 1] = 9;
    auto *moved = static_cast<uint8_t *>(qrlmem_realloc(block, c.moved_size));
    ASSERT_NE(moved, nullptr) << c.size;
    EXPECT_FALSE(is_live(block));
    EXPECT_EQ(moved[0], 7);
    const uint32_t kept = std::min(c.size, c.moved_size);
    EXPECT_EQ(moved[kept - 1], kept == c.size ? 9 : 0) << c.size;
    if (c.moved_size > c.size) {
      EXPECT_EQ(moved[c.moved_size - 1], 0);
    }
    EXPECT_EQ(DosFreeMem(moved), NO_ERROR);
    EXPECT_EQ(DosFreeMem(moved), ERROR_INVALID_ADDRESS);
  }
}

TEST(Memory, RefusedSizesGiveNull) {
  struct Case {
    const char *name;
    void *block;
  };
  const Case cases[] = {
      {"malloc 0", qrlmem_malloc(0)},
      {"malloc negative", qrlmem_malloc(-1)},
      {"calloc 0 elements", qrlmem_calloc(0, 8)},
      {"calloc overflowing 32 bits", qrlmem_calloc(65536, 65537)},
      {"calloc above 2 GiB", qrlmem_calloc(INT32_MAX, 2)},
      {"calloc negative", qrlmem_calloc(-4, 4)},
      {"realloc null to 0", qrlmem_realloc(nullptr, 0)},
      {"realloc null above 2 GiB", qrlmem_realloc(nullptr, 0x80000000u)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.block, nullptr) << c.name;
}

TEST(Memory, ReallocKeepsTheSmallerSize) {
  struct Case {
    uint32_t new_size;
    size_t kept;
  };
  for (const Case c : {Case{8000, 10}, Case{5, 5}}) {
    auto *block = static_cast<uint8_t *>(qrlmem_malloc(10));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) block[i] = static_cast<uint8_t>(i + 1);
    auto *moved = static_cast<uint8_t *>(qrlmem_realloc(block, c.new_size));
    ASSERT_NE(moved, nullptr);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(moved[i], i + 1) << "new size " << c.new_size;
    for (uint32_t i = 10; i < c.new_size; ++i) ASSERT_EQ(moved[i], 0);
    qrlmem_free(moved);
  }
}

TEST(Memory, ReallocOfNullAllocatesAndToZeroReleases) {
  void *block = qrlmem_realloc(nullptr, 100);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(is_live(block));
  EXPECT_EQ(qrlmem_realloc(block, 0), nullptr);
  EXPECT_FALSE(is_live(block));
  qrlmem_free(nullptr);
}

TEST(Memory, InjectedFailureGivesNullOnceAndKeepsTheOldBlock) {
  auto *block = static_cast<uint8_t *>(qrlmem_malloc(16));
  ASSERT_NE(block, nullptr);
  block[0] = 42;
  platform_fail_allocation_after(1);
  void *first = qrlmem_malloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(qrlmem_realloc(block, 4096), nullptr);
  EXPECT_TRUE(is_live(block));
  EXPECT_EQ(block[0], 42);
  void *after = qrlmem_calloc(2, 2);
  EXPECT_NE(after, nullptr);
  qrlmem_free(first);
  qrlmem_free(after);
  qrlmem_free(block);
}

TEST(Memory, PlatformRefusesBadRequests) {
  void *block = nullptr;
  EXPECT_EQ(DosAllocMem(&block, 0, 0x413), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocMem(&block, 16, PAG_READ | PAG_WRITE), ERROR_INVALID_PARAMETER);
  int on_stack = 0;
  EXPECT_EQ(DosFreeMem(&on_stack), ERROR_INVALID_ADDRESS);
  ASSERT_EQ(DosAllocMem(&block, 16, 0x13), NO_ERROR);
  uint32_t size = 0xFFFFFFFFu, flags = 0;
  EXPECT_EQ(DosQueryMem(block, &size, &flags), NO_ERROR);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(DosFreeMem(block), NO_ERROR);
  EXPECT_EQ(DosFreeMem(block), ERROR_INVALID_ADDRESS);
}

// Eight threads allocate blocks of many sizes at once, each releases half of
// its own and half of its neighbour's, and every block is then refused a
// second release: the table of live objects stays exact under concurrency.
TEST(Memory, ThreadsAllocateAndReleaseAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  std::vector<std::vector<uint8_t *>> blocks(kThreads, std::vector<uint8_t *>(kBlocks));
  auto size_of = [](int t, int i) { return 1 + (i * 37 + t) % 700; };
  auto run_on_threads = [](auto work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread &thread : threads) thread.join();
  };
  run_on_threads([&](int t) {
    for (int i = 0; i < kBlocks; ++i) {
      const int32_t size = size_of(t, i);
      blocks[t][i] = static_cast<uint8_t *>(qrlmem_malloc(size));
      if (blocks[t][i] != nullptr) std::memset(blocks[t][i], t, static_cast<size_t>(size));
    }
  });
  run_on_threads([&](int t) {
    for (int i = 0; i < kBlocks; ++i) {
      const int owner = i % 2 == 0 ? t : (t + 1) % kThreads;
      uint8_t *block = blocks[owner][i];
      uint32_t size = 0xFFFFFFFFu, flags = 0;
      EXPECT_EQ(DosQueryMem(block, &size, &flags), NO_ERROR);
      EXPECT_EQ(size, static_cast<uint32_t>(size_of(owner, i)));
      EXPECT_EQ(DosFreeMem(block), NO_ERROR);
    }
  });
  for (const auto &own : blocks) {
    for (uint8_t *block : own) EXPECT_EQ(DosFreeMem(block), ERROR_INVALID_ADDRESS);
  }
}

// Blocks made again after blocks of nearby sizes were filled and released
// (on this thread and on another) come zeroed and hold every byte asked for,
// whichever released block serves them; a released one is still refused.
TEST(Memory, BlocksMadeAfterReleasesComeZeroedAndWhole) {
  constexpr int32_t kSizes[] = {1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 511, 1000, 1023, 1024, 1025, 4096};
  constexpr int kRounds = 40;  // more blocks of a size than are kept for it
  auto fill_and_release = [&] {
    std::vector<uint8_t *> made;
    for (int round = 0; round < kRounds; ++round)
      for (const int32_t size : kSizes) {
        auto *block = static_cast<uint8_t *>(qrlmem_malloc(size));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xAB, static_cast<size_t>(size));
        made.push_back(block);
      }
    for (uint8_t *block : made) qrlmem_free(block);
    EXPECT_EQ(DosFreeMem(made.front()), ERROR_INVALID_ADDRESS);
  };
  fill_and_release();
  std::thread other(fill_and_release);
  other.join();
  for (int round = 0; round < kRounds; ++round)
    for (const int32_t size : kSizes) {
      const int32_t asked = size + round % 3;  // the same sizes and their neighbours in a class
      auto *block = static_cast<uint8_t *>(round % 2 == 0 ? qrlmem_calloc(asked, 1) : qrlmem_malloc(asked));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(std::count(block, block + asked, 0), asked) << asked;
      block[asked - 1] = 1;
      uint32_t held = 0xFFFFFFFFu, flags = 0;
      EXPECT_EQ(DosQueryMem(block, &held, &flags), NO_ERROR);
      EXPECT_EQ(held, static_cast<uint32_t>(asked));
      qrlmem_free(block);
    }
}

// Objects released in a scattered order leave every other object found with
// its size, and the released ones refused, however the table's slots moved.
TEST(Memory, ScatteredReleasesKeepEveryOtherObjectFound) {
  constexpr int kBlocks = 20000;
  std::vector<void *> blocks(kBlocks);
  for (int i = 0; i < kBlocks; ++i) blocks[i] = qrlmem_malloc(16 + i % 97);
  std::vector<bool> released(kBlocks, false);
  for (int i = 0; i < kBlocks; i += 3) {
    const int at = static_cast<int>((static_cast<int64_t>(i) * 7919) % kBlocks);
    if (released[at]) continue;
    ASSERT_EQ(DosFreeMem(blocks[at]), NO_ERROR);
    released[at] = true;
  }
  for (int i = 0; i < kBlocks; ++i) {
    uint32_t size = 0xFFFFFFFFu, flags = 0;
    if (released[i]) {
      EXPECT_EQ(DosQueryMem(blocks[i], &size, &flags), ERROR_INVALID_ADDRESS) << i;
      continue;
    }
    ASSERT_EQ(DosQueryMem(blocks[i], &size, &flags), NO_ERROR) << i;
    EXPECT_EQ(size, static_cast<uint32_t>(16 + i % 97)) << i;
    qrlmem_free(blocks[i]);
  }
}

// The platform counts the bytes of its live objects and their high-water mark.
TEST(Memory, PlatformCountsLiveBytesAndTheirPeak) {
  const uint64_t before = platform_bytes_in_use();
  platform_reset_peak_bytes();
  void *first = qrlmem_malloc(1000);
  void *second = qrlmem_malloc(24);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(platform_bytes_in_use(), before + 1024);
  qrlmem_free(first);
  EXPECT_EQ(platform_bytes_in_use(), before + 24);
  EXPECT_EQ(platform_peak_bytes(), before + 1024);
  platform_reset_peak_bytes();
  EXPECT_EQ(platform_peak_bytes(), before + 24);
  qrlmem_free(second);
  EXPECT_EQ(platform_bytes_in_use(), before);
}

// A foreign or repeated release is reported and refused without touching
// memory; the process and the memory layer go on working.
TEST(Memory, RefusedReleaseIsReportedAndTheProcessGoesOn) {
  constexpr const char *report = "qrlmem_free: Assertion `apiRet == NO_ERROR' failed";
  const uint64_t before = platform_bytes_in_use();
  int on_stack = 42;
  testing::internal::CaptureStderr();
  qrlmem_free(&on_stack);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(report), std::string::npos);
  EXPECT_EQ(on_stack, 42);

  void *block = qrlmem_malloc(8);
  ASSERT_NE(block, nullptr);
  qrlmem_free(block);
  testing::internal::CaptureStderr();
  qrlmem_free(block);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(report), std::string::npos);
  EXPECT_EQ(platform_bytes_in_use(), before);

  void *next = qrlmem_calloc(4, 4);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(static_cast<int32_t *>(next)[3], 0);
  qrlmem_free(next);
  EXPECT_EQ(platform_bytes_in_use(), before);
}

TEST(Timer, GivesTheTimeOfDayInSeconds) {
  const double now = timer_seconds();
  EXPECT_GE(now, 0.0);
  EXPECT_LT(now, 24 * 3600.0);
}
