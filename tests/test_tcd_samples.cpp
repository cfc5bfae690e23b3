// Reconstructed cells stored as samples, against the definition: round to
// the nearest integer (NaN as 0, beyond int32 its ends), shift by half the
// range for unsigned components, clamp to the component's range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tcd.h"
#include "tcd_samples.h"

namespace {

struct Component {
  int precision;
  bool is_signed;
};

// Computed in 64 bits because at precision 32 both the upper limit and the shifted value can pass
// INT32_MAX. The rounded value must already lie within int32. For 8 bits unsigned, half is 128: a
// cell of 127 gives 255, 128 gives 256 and is clamped to 255, and -129 gives -1 and is clamped to
// 0.
int64_t expected_sample(double rounded, const Component &c) {
  const int64_t half = int64_t{1} << (c.precision - 1);
  const int64_t low = c.is_signed ? -half : 0, high = c.is_signed ? half - 1 : 2 * half - 1;
  const int64_t value = static_cast<int64_t>(rounded) + (c.is_signed ? 0 : half);
  const int64_t clamped = value < low ? low : (value > high ? high : value);
  // Matters only for unsigned 32-bit components, whose upper limit of 4294967295 does not fit the
  // int32 sample; they saturate at INT32_MAX instead.
  return clamped > INT32_MAX ? INT32_MAX : clamped;
}

tkw_image_comp component_of(const Component &c) {
  tkw_image_comp comp{};
  comp.precision = c.precision;
  comp.is_signed = c.is_signed ? 1 : 0;
  return comp;
}

// Both ends of the precision range, where 1 bit signed holds just -1 and 0, and the widths around
// 24 bits, beyond which a float no longer holds every integer.
const Component kComponents[] = {{1, false}, {1, true},   {8, false},  {8, true},  {12, false}, {16, true},
                                 {24, false}, {25, true}, {26, false}, {31, true}, {32, false}, {32, true}};

// Values of every kind: halves that round to even, the ends of the ranges,
// the special values, and random values at many scales.
std::vector<float> hostile_floats() {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f,   -0.0f,  0.5f,   1.5f,   2.5f,          -0.5f,          -1.5f,      127.5f,
                               128.5f, 255.49f, 255.5f, -128.5f, 16777216.0f, -16777216.0f,   3.0e9f,     -3.0e9f,
                               2147483520.0f, -2147483648.0f, kInfinity, -kInfinity, std::nanf("")};
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The exponent runs from 0 to 33, so magnitudes reach towards 2^33 and some values fall outside
  // int32. The fixed seed lets a failing cell be reproduced.
  for (int i = 0; i < 3000; ++i) values.push_back(unit(random) * std::ldexp(1.0f, static_cast<int>(random() % 34)));
  return values;
}

TEST(TileSamples, FloatCellsRoundThenClampAsDefined) {
  const std::vector<float> cells = hostile_floats();
  for (const Component &c : kComponents) {
    std::vector<int32_t> samples(cells.size());
    tcd_store_float_cells(cells.data(), samples.data(), static_cast<int64_t>(cells.size()),
                          tcd_cell_bounds(component_of(c)));
    for (size_t i = 0; i < cells.size(); ++i) {
      // Rounding is taken from tcd_round_float, one cell at a time, so this loop checks that the
      // bulk store agrees with it and then shifts and clamps correctly.
      const double rounded = tcd_round_float(cells[i]);
      ASSERT_EQ(samples[i], static_cast<int32_t>(static_cast<uint32_t>(expected_sample(rounded, c))))
          << "precision " << c.precision << (c.is_signed ? " signed" : " unsigned") << ", cell " << cells[i];
    }
  }
}

TEST(TileSamples, IntegerCellsClampAsDefined) {
  std::vector<int32_t> cells = {0, 1, -1, 127, 128, -128, -129, 255, 256, INT32_MAX, INT32_MIN, 1 << 24, -(1 << 24)};
  std::mt19937 random(9);
  // Shifting right by 0 to 30 bits keeps the sign and spreads the magnitudes, so narrow components
  // also get cells inside their range.
  for (int i = 0; i < 3000; ++i) cells.push_back(static_cast<int32_t>(random()) >> (random() % 31));
  for (const Component &c : kComponents) {
    std::vector<int32_t> samples(cells.size());
    tcd_store_integer_cells(cells.data(), samples.data(), static_cast<int64_t>(cells.size()),
                            tcd_cell_bounds(component_of(c)));
    for (size_t i = 0; i < cells.size(); ++i) {
      // The cell passes through a double parameter unchanged, since a double holds every int32
      // exactly.
      ASSERT_EQ(samples[i], static_cast<int32_t>(static_cast<uint32_t>(expected_sample(cells[i], c))))
          << "precision " << c.precision << (c.is_signed ? " signed" : " unsigned") << ", cell " << cells[i];
    }
  }
}

}  // namespace
