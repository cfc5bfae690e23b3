// Every compiled variant of the code-block row loads against the plain one:
// random rows of every length up to a few vectors, with the cells at the
// clamp limits, at the rounding boundaries and over the whole 32-bit range,
// for inverse steps from zero to the largest. Then the stripe-column
// layout the encoder holds its samples in.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "t1_private.h"
#include "t1_quantise.h"
#include "test_support.h"

namespace {

// Cells whose products with the inverse step lie on either side of a
// rounding boundary of the 6 fractional bits, or beyond the largest magnitude.
std::vector<int32_t> edge_cells(uint32_t inverse) {
  std::vector<int32_t> cells = {0, 1, -1, 2, -2, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
  for (int bit = 2; bit < 31; ++bit) {
    const int32_t power = int32_t{1} << bit;
    for (const int32_t cell : {power, power - 1, power + 1}) {
      cells.push_back(cell);
      cells.push_back(-cell);
    }
  }
  if (inverse != 0) {
    // Products at 2^18 n + 4096 and one below it: the halves that round.
    for (int64_t n = 0; n < 40; ++n) {
      const int64_t boundary = ((n << 18) + 4096) / inverse;
      for (const int64_t cell : {boundary - 1, boundary, boundary + 1}) {
        if (cell > INT32_MAX) continue;
        cells.push_back(static_cast<int32_t>(cell));
        cells.push_back(static_cast<int32_t>(-cell));
      }
    }
  }
  return cells;
}

// Random cells of the whole range, of a few bits, and drawn from the edges.
std::vector<int32_t> random_row(int32_t count, const std::vector<int32_t> &edges, std::mt19937 &random) {
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::vector<int32_t> row(static_cast<size_t>(count));
  for (int32_t &cell : row) {
    switch (random() % 3) {
      case 0: cell = any(random); break;
      case 1: cell = any(random) >> (random() % 31); break;
      default: cell = edges[random() % edges.size()]; break;
    }
  }
  return row;
}

struct Loaded {
  std::vector<int32_t> samples;
  uint32_t ored;
  bool operator==(const Loaded &other) const { return samples == other.samples && ored == other.ored; }
};

// Loads the row through the variant; one cell beyond it must stay untouched.
Loaded load(const t1_quantise_variant &variant, const std::vector<int32_t> &row, bool reversible, uint32_t inverse) {
  const auto count = static_cast<int32_t>(row.size());
  std::vector<int32_t> samples(row.size() + 1, 0x5A5A5A5A);
  const uint32_t ored = reversible ? variant.reversible_row(row.data(), samples.data(), count)
                                   : variant.irreversible_row(row.data(), samples.data(), count, inverse);
  EXPECT_EQ(samples.back(), 0x5A5A5A5A) << variant.name << ": wrote past the row";
  samples.pop_back();
  return {samples, ored};
}

TEST(T1QuantiseVariants, EveryVariantGivesThePlainSamples) {
  const t1_quantise_variant *plain = t1_quantise_variant_at(0);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain->name, "plain");
  // Steps 2^13 (inverse 1) to 2^-13 (the largest inverse), and none at all.
  const uint32_t inverses[] = {0, 1, 3, 1000, 8192, 12345, 87381, 1u << 20, 33554431, 67108864};
  std::mt19937 random(29);
  for_each_fast_variant(t1_quantise_variant_count(), t1_quantise_variant_at, [&](const t1_quantise_variant &variant) {
    for (const uint32_t inverse : inverses) {
      const std::vector<int32_t> edges = edge_cells(inverse);
      for (int32_t count = 0; count <= 70; ++count) {
        for (const bool reversible : {false, true}) {
          const std::vector<int32_t> row = random_row(count, edges, random);
          ASSERT_TRUE(load(variant, row, reversible, inverse) == load(*plain, row, reversible, inverse))
              << variant.name << ", inverse " << inverse << ", " << count << " cells, "
              << (reversible ? "reversible" : "irreversible");
        }
      }
      // Every edge cell in one row, so that each meets the vector lanes.
      ASSERT_TRUE(load(variant, edges, false, inverse) == load(*plain, edges, false, inverse)) << inverse;
    }
  });
}

TEST(T1QuantiseVariants, InverseStepIsTwoToThe26OverTheStepIn13FractionalBits) {
  struct Case {
    float step;
    uint32_t inverse;
  };
  const Case cases[] = {{1.0f, 8192}, {2.0f, 4096}, {0.75f, 10922}, {1.0f / 8192, 67108864},
                        {1.0f / 65536, 67108864}, {0.0f, 67108864}, {8192.0f, 1}, {16384.0f, 0}};
  for (const Case &c : cases) EXPECT_EQ(t1_inverse_step(c.step), c.inverse) << c.step;
}

// Every variant sets out rows of 1 to 4 as columns, row r of column x at
// x height + r, and writes nothing past the last column.
TEST(T1QuantiseVariants, StripeColumnsHoldEachColumnsRowsInTurn) {
  std::mt19937 random(31);
  constexpr int32_t kStride = 53;
  std::vector<int32_t> rows(4 * kStride);
  for (int32_t &cell : rows) cell = static_cast<int32_t>(random());
  const auto check = [&](const t1_quantise_variant &variant) {
    for (int height = 1; height <= 4; ++height) {
      for (int32_t count = 0; count <= kStride; ++count) {
        std::vector<int32_t> columns(static_cast<size_t>(count * height) + 1, 0x5A5A5A5A);
        variant.stripe_columns(rows.data(), kStride, columns.data(), count, height);
        for (int32_t x = 0; x < count; ++x) {
          for (int r = 0; r < height; ++r) {
            ASSERT_EQ(columns[x * height + r], rows[r * kStride + x])
                << variant.name << ", height " << height << ", " << count << " columns, column " << x << " row " << r;
          }
        }
        ASSERT_EQ(columns.back(), 0x5A5A5A5A) << variant.name << ": wrote past the stripe";
      }
    }
  };
  for_each_supported_variant(0, t1_quantise_variant_count(), t1_quantise_variant_at, check);
}

// A block filled by stripe column gets every row's samples in place, the
// short last stripe packed, rows wider than the scratch in several parts.
TEST(T1QuantiseVariants, FillByColumnPlacesEverySampleOfTheBlock) {
  const int32_t widths[] = {1, 3, 4, 64, T1_STRIPE_CHUNK - 1, T1_STRIPE_CHUNK, T1_STRIPE_CHUNK + 5, 1024};
  for (const int32_t w : widths) {
    for (int32_t h = 1; h <= 9; ++h) {
      const auto sample = [w](int32_t y, int32_t x) { return (y * w + x) * 8 + 1; };
      std::vector<int32_t> data(static_cast<size_t>(w * h) + 1, -1);
      const uint32_t ored = t1_fill_by_column(data.data(), w, h, [&](int32_t y, int32_t x, int32_t n, int32_t *out) {
        uint32_t part = 0;
        for (int32_t i = 0; i < n; ++i) part |= static_cast<uint32_t>(out[i] = sample(y, x + i));
        return part;
      });
      uint32_t expected = 0;
      for (int32_t y = 0; y < h; ++y) {
        const int32_t top = y / 4 * 4;
        const int32_t height = std::min(4, h - top);
        for (int32_t x = 0; x < w; ++x) {
          ASSERT_EQ(data[top * w + x * height + y - top], sample(y, x)) << w << "x" << h << " at " << x << "," << y;
          expected |= static_cast<uint32_t>(sample(y, x));
        }
      }
      EXPECT_EQ(ored, expected) << w << "x" << h;
      EXPECT_EQ(data.back(), -1) << w << "x" << h << ": wrote past the block";
    }
  }
}

// The four plane bits of a stripe column from one vector equal those taken
// one sample at a time, signs and all, for every plane the coder codes.
TEST(T1ColumnPlaneBits, MatchOneSampleAtATime) {
  std::mt19937 random(37);
  for (int n = 0; n < 20000; ++n) {
    int32_t column[4];
    for (int32_t &sample : column) sample = static_cast<int32_t>(random() >> (random() % 32));
    if (n % 2 == 1) {
      for (int32_t &sample : column) sample = static_cast<int32_t>(static_cast<uint32_t>(sample) | T1_SIGN_BIT);
    }
    for (int plane = 0; plane <= 24; ++plane) {
      ASSERT_EQ(t1_column_plane_bits(column, plane), t1_column_plane_bits_plain(column, plane)) << n << " " << plane;
    }
  }
}

}  // namespace
