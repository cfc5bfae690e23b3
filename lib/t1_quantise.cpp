// Quantisation of code-block rows into sign-magnitude samples, compiled for
// the baseline processor and for AVX2; both give the same bits.
#include "t1_quantise.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNWICK_T1_QUANTISE_AVX2 1
#else
#define TARNWICK_T1_QUANTISE_AVX2 0
#endif

#include "t1_private.h"
#include "variants.h"

namespace {

// Largest magnitude tier-1 codes: 25 bit-planes above the 6 fractional bits.
constexpr int64_t T1_LARGEST_MAGNITUDE = INT32_MAX;

int32_t t1_clamp_magnitude(int64_t value) {
  if (value > T1_LARGEST_MAGNITUDE) return static_cast<int32_t>(T1_LARGEST_MAGNITUDE);
  if (value < -T1_LARGEST_MAGNITUDE) return static_cast<int32_t>(-T1_LARGEST_MAGNITUDE);
  return static_cast<int32_t>(value);
}

// The sign-magnitude sample of a reversible cell: the cell times 64, its
// magnitude held to the largest; in 32-bit steps, which vectorise.
[[gnu::always_inline]] inline uint32_t t1_reversible_sample(int32_t cell) {
  const uint32_t negative = static_cast<uint32_t>(cell >> 31);
  const uint32_t magnitude = (static_cast<uint32_t>(cell) ^ negative) - negative;
  const uint32_t scaled = (magnitude < (1u << 25) ? magnitude : 1u << 25) << 6;
  return (negative & T1_SIGN_BIT) | (scaled - (scaled >> 31));
}

// The cell times the inverse step, from 24 fractional bits rounded to 6
// (halves upwards), its magnitude held to the largest.
uint32_t t1_irreversible_sample(int32_t cell, uint32_t inverse) {
  const int64_t product = cell * int64_t{inverse};
  return static_cast<uint32_t>(t1_sign_magnitude(t1_clamp_magnitude(((product + (product & 4096)) >> 13) >> 5)));
}

[[gnu::always_inline]] inline uint32_t reversible_row_of(const int32_t *cells, int32_t *samples, int32_t count) {
  uint32_t ored = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t sample = t1_reversible_sample(cells[i]);
    samples[i] = static_cast<int32_t>(sample);
    ored |= sample;
  }
  return ored;
}

uint32_t plain_reversible_row(const int32_t *cells, int32_t *samples, int32_t count) {
  return reversible_row_of(cells, samples, count);
}

uint32_t plain_irreversible_row(const int32_t *cells, int32_t *samples, int32_t count, uint32_t inverse) {
  uint32_t ored = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t sample = t1_irreversible_sample(cells[i], inverse);
    samples[i] = static_cast<int32_t>(sample);
    ored |= sample;
  }
  return ored;
}

void plain_stripe_columns(const int32_t *rows, int32_t stride, int32_t *columns, int32_t count, int height) {
  for (int32_t x = 0; x < count; ++x) {
    for (int r = 0; r < height; ++r) columns[x * height + r] = rows[r * stride + x];
  }
}

#if TARNWICK_T1_QUANTISE_AVX2
__attribute__((target("avx2"))) uint32_t avx2_reversible_row(const int32_t *cells, int32_t *samples, int32_t count) {
  return reversible_row_of(cells, samples, count);
}

// The rounded magnitudes of four products of magnitudes and the inverse step
// (64-bit lanes, the magnitude in each lane's low half), each plus its
// rounding bias, held to the largest magnitude.
__attribute__((target("avx2"))) __m256i avx2_rounded_magnitudes(__m256i magnitudes, __m256i inverse, __m256i bias) {
  const __m256i largest = _mm256_set1_epi64x(T1_LARGEST_MAGNITUDE);
  const __m256i rounded = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(magnitudes, inverse), bias), 18);
  return _mm256_blendv_epi8(rounded, largest, _mm256_cmpgt_epi64(rounded, largest));
}

// Eight cells at a time in magnitudes: a product p rounds to floor((p + 4096)
// / 2^18), whose magnitude for a negative p of magnitude m is
// floor((m + 2^18 - 4097) / 2^18); the sign is kept on magnitudes above zero.
__attribute__((target("avx2"))) uint32_t avx2_irreversible_row(const int32_t *cells, int32_t *samples, int32_t count,
                                                               uint32_t inverse) {
  const __m256i step = _mm256_set1_epi64x(inverse);
  const __m256i upward = _mm256_set1_epi32(4096);
  const __m256i downward = _mm256_set1_epi32((1 << 18) - 4097);
  const __m256i low_halves = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i sign_bits = _mm256_set1_epi32(static_cast<int32_t>(T1_SIGN_BIT));
  __m256i ored = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i cell = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cells + i));
    const __m256i negative = _mm256_srai_epi32(cell, 31);
    const __m256i magnitude = _mm256_abs_epi32(cell);
    const __m256i bias = _mm256_blendv_epi8(upward, downward, negative);
    const __m256i even = avx2_rounded_magnitudes(magnitude, step, _mm256_and_si256(bias, low_halves));
    const __m256i odd =
        avx2_rounded_magnitudes(_mm256_srli_epi64(magnitude, 32), step, _mm256_srli_epi64(bias, 32));
    const __m256i rounded = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    const __m256i zero = _mm256_cmpeq_epi32(rounded, _mm256_setzero_si256());
    const __m256i sample = _mm256_or_si256(rounded, _mm256_andnot_si256(zero, _mm256_and_si256(negative, sign_bits)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + i), sample);
    ored = _mm256_or_si256(ored, sample);
  }
  const __m128i halves = _mm_or_si128(_mm256_castsi256_si128(ored), _mm256_extracti128_si256(ored, 1));
  const __m128i quarters = _mm_or_si128(halves, _mm_shuffle_epi32(halves, 0x4E));
  const __m128i lanes = _mm_or_si128(quarters, _mm_shuffle_epi32(quarters, 0xB1));
  const uint32_t vector_ored = static_cast<uint32_t>(_mm_cvtsi128_si32(lanes));
  return vector_ored | plain_irreversible_row(cells + i, samples + i, count - i, inverse);
}

// Four rows set out four columns at a time by a 4 x 4 transpose.
__attribute__((target("avx2"))) void avx2_stripe_columns(const int32_t *rows, int32_t stride, int32_t *columns,
                                                         int32_t count, int height) {
  int32_t x = 0;
  if (height == 4) {
    for (; x + 4 <= count; x += 4) {
      const auto row = [rows, stride, x](int r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + r * stride + x));
      };
      const __m128i low01 = _mm_unpacklo_epi32(row(0), row(1));
      const __m128i low23 = _mm_unpacklo_epi32(row(2), row(3));
      const __m128i high01 = _mm_unpackhi_epi32(row(0), row(1));
      const __m128i high23 = _mm_unpackhi_epi32(row(2), row(3));
      __m128i *out = reinterpret_cast<__m128i *>(columns + 4 * x);
      _mm_storeu_si128(out, _mm_unpacklo_epi64(low01, low23));
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(low01, low23));
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(high01, high23));
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(high01, high23));
    }
  }
  plain_stripe_columns(rows + x, stride, columns + x * height, count - x, height);
}
#endif

constexpr t1_quantise_variant kVariants[] = {
    {"plain", variant_always_supported, plain_reversible_row, plain_irreversible_row, plain_stripe_columns},
#if TARNWICK_T1_QUANTISE_AVX2
    {"avx2", variant_avx2_supported, avx2_reversible_row, avx2_irreversible_row, avx2_stripe_columns},
#endif
};
constexpr int kVariantCount = static_cast<int>(sizeof kVariants / sizeof kVariants[0]);

}  // namespace

uint32_t t1_inverse_step(float stepsize) {
  const int32_t scaled = static_cast<int32_t>(std::floor(static_cast<double>(stepsize) * 8192.0));
  return static_cast<uint32_t>(67108864 / (scaled < 1 ? 1 : scaled));
}

int t1_quantise_variant_count(void) { return kVariantCount; }

const t1_quantise_variant *t1_quantise_variant_at(int index) {
  return index >= 0 && index < kVariantCount ? &kVariants[index] : nullptr;
}

const t1_quantise_variant &t1_fastest_quantise_variant(void) {
  static const t1_quantise_variant &chosen = widest_supported(kVariants);
  return chosen;
}
