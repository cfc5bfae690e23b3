// Every compiled variant of the wavelet passes against the plain one, on
// random tiles of every kind, direction, parity and a range of shapes, the
// cells around the rectangle included (they must stay untouched).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dwt.h"
#include "test_support.h"

namespace {

// A rectangle of cells inside a wider buffer, with random contents; for the
// inverse 9-7 the cells are floats of moderate size stored as their bits.
struct Tile {
  int width, height;
  ptrdiff_t stride;
  std::vector<int32_t> cells;

  Tile(int w, int h, dwt_kind kind, std::mt19937 &random)
      : width(w), height(h), stride(w + 3), cells(static_cast<size_t>(stride) * (h + 1)) {
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_real_distribution<float> moderate(-70000.0f, 70000.0f);
    for (int32_t &cell : cells) {
      if (kind == DWT_INVERSE_97) {
        const float value = moderate(random);
        std::memcpy(&cell, &value, sizeof cell);
      } else {
        cell = any(random) >> (random() % 12);
      }
    }
  }
};

// Runs one pass of the variant on a copy of the tile; the cells afterwards.
std::vector<int32_t> run(const dwt_variant &variant, const Tile &tile, dwt_kind kind, dwt_direction direction,
                         int parity) {
  std::vector<int32_t> cells = tile.cells;
  std::vector<int32_t> work(static_cast<size_t>(dwt_work_cells(direction, tile.width, tile.height)));
  const dwt_pass pass{kind, direction, cells.data() + tile.stride + 1, tile.stride, tile.width, tile.height, parity,
                      work.data()};
  variant.run(&pass);
  return cells;
}

struct Shape {
  int width, height;
};

TEST(WaveletVariants, EveryVariantGivesThePlainCells) {
  const dwt_variant *plain = dwt_variant_at(0);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain->name, "plain");
  // The last shapes need several advances of the lifting sweep along their lines.
  const Shape shapes[] = {{1, 1},   {1, 2},    {2, 1},     {3, 5},   {7, 16},
                          {17, 9},  {64, 3},   {129, 33},  {200, 200},
                          {5, 900}, {700, 11}};
  const dwt_kind kinds[] = {DWT_FORWARD_53, DWT_FORWARD_97, DWT_INVERSE_53, DWT_INVERSE_97};
  std::mt19937 random(23);
  for_each_fast_variant(dwt_variant_count(), dwt_variant_at, [&](const dwt_variant &variant) {
    for (const dwt_kind kind : kinds) {
      for (const dwt_direction direction : {DWT_COLUMNS, DWT_ROWS}) {
        for (const Shape shape : shapes) {
          for (int parity : {0, 1}) {
            const Tile tile(shape.width, shape.height, kind, random);
            ASSERT_EQ(run(variant, tile, kind, direction, parity), run(*plain, tile, kind, direction, parity))
                << variant.name << ", kind " << kind << ", direction " << direction << ", " << shape.width << "x"
                << shape.height << ", parity " << parity;
          }
        }
      }
    }
  });
}

TEST(WaveletVariants, IndicesOutsideTheTableGiveNull) {
  EXPECT_EQ(dwt_variant_at(-1), nullptr);
  EXPECT_EQ(dwt_variant_at(dwt_variant_count()), nullptr);
}

}  // namespace
