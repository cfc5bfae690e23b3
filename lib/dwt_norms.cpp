// Band gains, band norms and explicit quantisation step sizes of the two
// wavelet kernels.
//
// The norms of the first ten levels are the classic published values; every
// entry those tables leave open (the high bands of level 9 and all levels
// beyond) is computed from the kernel's synthesis filters, so any resolution
// count up to the codestream's limit of 33 gets a finite norm.
#include <array>
#include <cmath>

#include "dwt.h"
#include "int_math.h"

namespace {

constexpr int TABLE_LEVELS = 10;
constexpr int MAX_LEVEL = TKW_MAX_RESOLUTIONS - 1;
constexpr int LEVELS = MAX_LEVEL + 1;

using norm_table = std::array<std::array<double, LEVELS>, 4>;
using published_table = std::array<std::array<double, TABLE_LEVELS>, 4>;

// Levels 0 to 9 across, orientations LL, HL, LH, HH down; 0.0 marks no value.
constexpr published_table PUBLISHED_53 = {{
    {1.0, 1.5, 2.75, 5.375, 10.68, 21.34, 42.67, 85.33, 170.7, 341.3},
    {1.038, 1.592, 2.919, 5.703, 11.33, 22.64, 45.25, 90.48, 180.9, 0.0},
    {1.038, 1.592, 2.919, 5.703, 11.33, 22.64, 45.25, 90.48, 180.9, 0.0},
    {0.7186, 0.9218, 1.586, 3.043, 6.019, 12.01, 24.0, 47.97, 95.93, 0.0},
}};

constexpr published_table PUBLISHED_97 = {{
    {1.0, 1.965, 4.177, 8.403, 16.9, 33.84, 67.69, 135.3, 270.6, 540.9},
    {2.022, 3.989, 8.355, 17.04, 34.27, 68.63, 137.3, 274.6, 549.0, 0.0},
    {2.022, 3.989, 8.355, 17.04, 34.27, 68.63, 137.3, 274.6, 549.0, 0.0},
    {2.08, 3.865, 8.307, 17.18, 34.71, 69.59, 139.3, 278.6, 557.2, 0.0},
}};

// One kernel's inverse lifting: the scaling of low and high values, then
// updates that alternate between the low values (from their two high
// neighbours) and the high values (from their two low neighbours).
struct lifting_kernel {
  double low_scale;
  double high_scale;
  std::array<double, 4> updates;
  int update_count;
};

constexpr lifting_kernel KERNEL_53 = {1.0, 1.0, {-0.25, 0.5, 0.0, 0.0}, 2};
constexpr lifting_kernel KERNEL_97 = {
    1.230174105, 1.625732422, {-0.443506852, -0.882911075, 0.052980118, 1.586134342}, 4};

// Sequences are kept on indices -RADIUS..RADIUS, wide enough for every filter
// and autocorrelation of both kernels.
constexpr int RADIUS = 16;
constexpr int SPAN = 2 * RADIUS + 1;
using sequence = std::array<double, SPAN>;

// The synthesis filter of one band: a single 1 in the low (or high) values of
// an interleaved line, run through the inverse lifting. Index RADIUS is the
// position of that value.
sequence synthesis_filter(const lifting_kernel &kernel, bool high) {
  constexpr int LINE = 4 * RADIUS;
  std::array<double, LINE> line{};
  const int centre = 2 * RADIUS + (high ? 1 : 0);
  line[centre] = high ? kernel.high_scale : kernel.low_scale;
  for (int u = 0; u < kernel.update_count; ++u) {
    const int first = u % 2 == 0 ? 2 : 1;  // low values sit at even positions
    for (int i = first; i + 1 < LINE; i += 2) line[i] += kernel.updates[u] * (line[i - 1] + line[i + 1]);
  }
  sequence filter{};
  for (int n = 0; n < SPAN; ++n) filter[n] = line[centre - RADIUS + n];
  return filter;
}

double at(const sequence &s, int n) { return n < -RADIUS || n > RADIUS ? 0.0 : s[n + RADIUS]; }

sequence autocorrelation(const sequence &s) {
  sequence result{};
  for (int n = -RADIUS; n <= RADIUS; ++n)
    for (int k = -RADIUS; k <= RADIUS; ++k) result[n + RADIUS] += at(s, k) * at(s, k + n);
  return result;
}

// One more level of low-pass synthesis above a basis function, on its
// autocorrelation: A'(n) = sum over k of P(n - 2k) A(k), P being the
// autocorrelation of the low filter. Indices within RADIUS only need A within
// RADIUS, so the window stays exact.
sequence deepen(const sequence &low_autocorrelation, const sequence &a) {
  sequence result{};
  for (int n = -RADIUS; n <= RADIUS; ++n)
    for (int k = -RADIUS; k <= RADIUS; ++k) result[n + RADIUS] += at(low_autocorrelation, n - 2 * k) * at(a, k);
  return result;
}

// Squared one-dimensional norms of the basis functions at depths 1..LEVELS.
std::array<double, LEVELS + 1> squared_norms(const sequence &low_autocorrelation, const sequence &first) {
  std::array<double, LEVELS + 1> norms{};
  sequence a = first;
  norms[0] = 1.0;
  for (int depth = 1; depth <= LEVELS; ++depth) {
    norms[depth] = at(a, 0);
    a = deepen(low_autocorrelation, a);
  }
  return norms;
}

// Two-dimensional norms: the product of the row and column norms.
norm_table computed_norms(const lifting_kernel &kernel) {
  const sequence low = autocorrelation(synthesis_filter(kernel, false));
  const sequence high = autocorrelation(synthesis_filter(kernel, true));
  const auto low_norms = squared_norms(low, low);
  const auto high_norms = squared_norms(low, high);
  norm_table table{};
  for (int level = 0; level < LEVELS; ++level) {
    table[0][level] = level == 0 ? 1.0 : low_norms[level];
    table[1][level] = table[2][level] = std::sqrt(low_norms[level + 1] * high_norms[level + 1]);
    table[3][level] = high_norms[level + 1];
  }
  return table;
}

norm_table merged_norms(const lifting_kernel &kernel, const published_table &published) {
  norm_table table = computed_norms(kernel);
  for (int orient = 0; orient < 4; ++orient)
    for (int level = 0; level < TABLE_LEVELS; ++level)
      if (published[orient][level] != 0.0) table[orient][level] = published[orient][level];
  return table;
}

double lookup(const norm_table &table, int level, int orient) {
  const int row = orient < 0 ? 0 : (orient > 3 ? 3 : orient);
  const int column = level < 0 ? 0 : (level > MAX_LEVEL ? MAX_LEVEL : level);
  return table[row][column];
}

// Exponent and 11-bit mantissa of a step size with 13 fractional bits. A step
// too small for 13 bits takes the smallest one they can hold.
j2k_stepsize encode_stepsize(double step, int precision, int gain) {
  int32_t value = static_cast<int32_t>(std::floor(step * 8192.0));
  if (value < 1) value = 1;
  const int log2_value = floor_log2(value);
  const int shift = 11 - log2_value;
  const int32_t mantissa = shift >= 0 ? value << shift : value >> -shift;
  return {precision + gain - (log2_value - 13), mantissa & 0x7ff};
}

}  // namespace

int dwt_band_gain_53(int orient) {
  if (orient == 0) return 0;
  return orient == 1 || orient == 2 ? 1 : 2;
}

int dwt_band_gain_97(int) { return 0; }

double dwt_band_norm_53(int level, int orient) {
  static const norm_table table = merged_norms(KERNEL_53, PUBLISHED_53);
  return lookup(table, level, orient);
}

double dwt_band_norm_97(int level, int orient) {
  static const norm_table table = merged_norms(KERNEL_97, PUBLISHED_97);
  return lookup(table, level, orient);
}

void dwt_explicit_stepsizes(j2k_comp_coding_params *tccp, int precision) {
  int resolutions = tccp->numresolutions;
  if (resolutions > TKW_MAX_RESOLUTIONS) resolutions = TKW_MAX_RESOLUTIONS;
  const int band_count = 3 * resolutions - 2;
  for (int band = 0; band < band_count; ++band) {
    const int resolution = band == 0 ? 0 : (band - 1) / 3 + 1;
    const int orient = band == 0 ? 0 : (band - 1) % 3 + 1;
    const int level = resolutions - 1 - resolution;
    const int gain = tccp->reversible == 1 ? dwt_band_gain_53(orient) : 0;
    const double step =
        tccp->quant_style == J2K_QUANT_NONE ? 1.0 : std::pow(2.0, gain) / dwt_band_norm_97(level, orient);
    tccp->stepsizes[band] = encode_stepsize(step, precision, gain);
  }
}
