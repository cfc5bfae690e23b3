// The store of decoded code-block samples into the tile cells. The decoder
// holds a block's samples by stripe column: row r of column x of the stripe
// from row y at y w + x rows + r, rows being the stripe's height (4, or 1 to
// 3 for the last). The streamed store turns full stripes into rows by 4 x 4
// transposes; it must put every cell where the plain store does, with the
// same value, for blocks of every shape and rows of every alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "t1_private.h"

namespace {

struct T1Deleter {
  void operator()(t1_coder *t1) const { t1_destroy(t1); }
};
using T1Ptr = std::unique_ptr<t1_coder, T1Deleter>;

constexpr int32_t kGuard = 0x5A5A5A5A;

// Where sample (x, y) of a w x h block lies when held by stripe column.
int64_t by_column(int32_t w, int32_t h, int32_t x, int32_t y) {
  const int32_t top = y / 4 * 4;
  const int32_t rows = h - top < 4 ? h - top : 4;
  return static_cast<int64_t>(top) * w + static_cast<int64_t>(x) * rows + (y - top);
}

// Cells for a block, rows `row` apart, starting `offset` cells past a 16-byte
// boundary, all guards before the store.
struct Cells {
  std::vector<int32_t> buffer;
  int32_t *first;
  Cells(int32_t row, int32_t h, int offset) : buffer(static_cast<size_t>(row) * h + 8 + offset, kGuard) {
    int32_t *p = buffer.data();
    while ((reinterpret_cast<uintptr_t>(p) & 15) != 0) ++p;
    first = p + offset;
  }
};

// A sample value as decoding leaves it: any integer above -2^31, one
// fractional bit; some small, some near the largest magnitude.
int32_t random_sample(std::mt19937 &random) {
  std::uniform_int_distribution<int32_t> any(INT32_MIN + 1, INT32_MAX);
  const int32_t value = any(random);
  return random() % 2 == 0 ? value : value >> (random() % 31);
}

// The cell the store must give for sample v: 5-3 halves it towards zero,
// 9-7 scales it by the step in double precision and keeps the float's bits.
int32_t expected_cell(int32_t v, bool reversible, float step) {
  if (reversible) return v / 2;
  const float scaled = static_cast<float>(v * static_cast<double>(step));
  int32_t bits;
  std::memcpy(&bits, &scaled, sizeof bits);
  return bits;
}

TEST(T1Store, StreamedCellsEqualThePlainStoreForEveryShape) {
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  std::mt19937 random(41);
  for (int32_t w = 1; w <= 70; ++w) {
    for (int32_t h = 1; h <= 9; ++h) {
      ASSERT_EQ(t1_prepare_buffers(t1.get(), w, h), 1);
      // Rows as wide as the block, one and three cells wider (never
      // streamed), and the next whole group of four plus one more group.
      const int32_t wide = (w + 3) / 4 * 4;
      for (const int32_t row : {w, w + 1, w + 3, wide + 4}) {
        for (const int offset : {0, 1}) {
          for (const bool reversible : {true, false}) {
            const float step = reversible ? 1.0f : 0.0123f;
            std::vector<int32_t> values(static_cast<size_t>(w) * h);
            for (int32_t y = 0; y < h; ++y) {
              for (int32_t x = 0; x < w; ++x) {
                values[y * w + x] = random_sample(random);
                t1->data[by_column(w, h, x, y)] = values[y * w + x];
              }
            }
            Cells fast(row, h, offset);
            Cells plain(row, h, offset);
            t1_store_code_block(t1.get(), fast.first, row, reversible, 0, step);
            t1_store_code_block_plain(t1.get(), plain.first, row, reversible, 0, step);
            ASSERT_EQ(fast.buffer, plain.buffer) << w << "x" << h << ", row " << row << ", offset " << offset
                                                 << (reversible ? ", 5-3" : ", 9-7");
            for (int32_t y = 0; y < h; ++y) {
              for (int32_t x = 0; x < row; ++x) {
                const int32_t want = x < w ? expected_cell(values[y * w + x], reversible, step) : kGuard;
                ASSERT_EQ(plain.first[static_cast<int64_t>(y) * row + x], want)
                    << w << "x" << h << ", row " << row << ", cell " << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

// With a region-of-interest shift s, magnitudes of at least 2^(s+1) (one
// fractional bit) move down by s before the store; smaller ones stay. Both
// stores take the plain way then, and the samples still come from their
// stripe columns.
TEST(T1Store, RegionOfInterestShiftIsUndoneInPlace) {
  T1Ptr t1(t1_create(nullptr));
  ASSERT_NE(t1, nullptr);
  struct Case {
    int32_t sample;
    int32_t cell;  // 5-3, shift 5
  };
  const Case cases[] = {{80, 1}, {-80, -1}, {62, 31}, {-62, -31}, {64, 1}, {0, 0}, {3, 1}, {(1 << 30) + 7, 1 << 24}};
  const int32_t w = 4;
  const int32_t h = 6;
  ASSERT_EQ(t1_prepare_buffers(t1.get(), w, h), 1);
  for (int32_t i = 0; i < w * h; ++i) {
    t1->data[by_column(w, h, i % w, i / w)] = cases[i % std::size(cases)].sample;
  }
  for (const auto store : {t1_store_code_block, t1_store_code_block_plain}) {
    Cells cells(w, h, 0);
    store(t1.get(), cells.first, w, true, 5, 1.0f);
    for (int32_t i = 0; i < w * h; ++i) {
      EXPECT_EQ(cells.first[i], cases[i % std::size(cases)].cell) << "cell " << i;
    }
  }
}

}  // namespace
