#include "jpwl/rs.h"

#include <cstdio>

namespace {

constexpr int32_t kWordLength = 255;  // 2^MM - 1 with MM = 8
constexpr int32_t kLogOfZero = 255;
// x^8 + x^4 + x^3 + x^2 + 1, coefficients from x^0 up.
constexpr int32_t rs_primitive_poly[9] = {1, 0, 1, 1, 1, 0, 0, 0, 1};

// An exponent reduced modulo 255.
int32_t reduce(int32_t x) {
  while (x >= kWordLength) {
    x -= kWordLength;
    x = (x >> 8) + (x & kWordLength);
  }
  return x;
}

// Product of two field elements in polynomial form.
int32_t multiply(const rs_coder *coder, int32_t a, int32_t b) {
  if (a == 0 || b == 0) return 0;
  return coder->antilog[reduce(coder->log[a] + coder->log[b])];
}

// alpha^exponent for any exponent of 0 or more.
int32_t alpha_power(const rs_coder *coder, int32_t exponent) { return coder->antilog[exponent % kWordLength]; }

// 1 / a for a non-zero a.
int32_t inverse(const rs_coder *coder, int32_t a) { return alpha_power(coder, kWordLength - coder->log[a]); }

// Value of the polynomial of the given degree (polynomial-form coefficients)
// at alpha^exponent, by Horner's rule.
int32_t evaluate_at_power(const rs_coder *coder, const int32_t *poly, int32_t degree, int32_t exponent) {
  const int32_t point = alpha_power(coder, exponent);
  int32_t value = 0;
  for (int32_t j = degree; j >= 0; --j) value = multiply(coder, value, point) ^ poly[j];
  return value;
}

// The scratch of one decode: syndromes, locator, correction polynomial and
// error locations, all in polynomial form.
struct rs_decode_work {
  int32_t parity_count;
  int32_t syndromes[256];
  int32_t locator[257];
  int32_t correction[257];
  int32_t degree;
  int32_t root_exponents[256];
  int32_t locations[256];
  int32_t values[256];
  int32_t root_count;
};

// S_i = w(alpha^i) for i from 0 to parity_count - 1, summed over the
// non-zero bytes only (a shortened code's word is mostly zeros); each byte
// j adds w_j alpha^(i j), its exponent growing by j from one i to the next.
// 1 when any syndrome is non-zero.
int compute_syndromes(const rs_coder *coder, const uint8_t *word, rs_decode_work *work) {
  for (int32_t i = 0; i < work->parity_count; ++i) work->syndromes[i] = 0;
  for (int32_t j = 0; j < kWordLength; ++j) {
    if (word[j] == 0) continue;
    int32_t exponent = coder->log[word[j]];
    for (int32_t i = 0; i < work->parity_count; ++i) {
      work->syndromes[i] ^= coder->antilog[exponent];
      exponent += j;
      if (exponent >= kWordLength) exponent -= kWordLength;
    }
  }
  int any_error = 0;
  for (int32_t i = 0; i < work->parity_count; ++i) any_error |= work->syndromes[i] != 0;
  return any_error;
}

// The locator starts as the product of (1 + alpha^p x) over the erasures.
int start_locator(const rs_coder *coder, const int32_t *erasures, int32_t erasure_count, rs_decode_work *work) {
  for (int32_t i = 0; i <= work->parity_count; ++i) work->locator[i] = 0;
  work->locator[0] = 1;
  for (int32_t e = 0; e < erasure_count; ++e) {
    if (erasures[e] < 0 || erasures[e] >= kWordLength) return 0;
    const int32_t root = coder->antilog[erasures[e]];
    for (int32_t i = e + 1; i > 0; --i) work->locator[i] ^= multiply(coder, root, work->locator[i - 1]);
  }
  return 1;
}

// Discrepancy of step r: sum of locator[i] x S[r - 1 - i].
int32_t discrepancy(const rs_coder *coder, const rs_decode_work *work, int32_t r) {
  int32_t value = 0;
  for (int32_t i = 0; i < r; ++i) value ^= multiply(coder, work->locator[i], work->syndromes[r - 1 - i]);
  return value;
}

// Multiplies the correction polynomial by x.
void shift_correction(rs_decode_work *work) {
  for (int32_t i = work->parity_count; i > 0; --i) work->correction[i] = work->correction[i - 1];
  work->correction[0] = 0;
}

// Berlekamp-Massey iteration over the syndromes, after the erasures.
void berlekamp_massey(const rs_coder *coder, int32_t erasure_count, rs_decode_work *work) {
  const int32_t n = work->parity_count;
  for (int32_t i = 0; i <= n; ++i) work->correction[i] = work->locator[i];
  int32_t length = erasure_count;
  for (int32_t r = erasure_count + 1; r <= n; ++r) {
    const int32_t delta = discrepancy(coder, work, r);
    int32_t next[257];
    // next = locator - delta x x x correction
    next[0] = work->locator[0];
    for (int32_t i = 0; i < n; ++i) next[i + 1] = work->locator[i + 1] ^ multiply(coder, delta, work->correction[i]);
    if (delta != 0 && 2 * length <= r - 1 + erasure_count) {
      length = r + erasure_count - length;
      const int32_t scale = inverse(coder, delta);
      for (int32_t i = 0; i <= n; ++i) work->correction[i] = multiply(coder, work->locator[i], scale);
    } else {
      shift_correction(work);
    }
    for (int32_t i = 0; i <= n; ++i) work->locator[i] = next[i];
  }
  work->degree = 0;
  for (int32_t i = 0; i <= n; ++i)
    if (work->locator[i] != 0) work->degree = i;
}

// Chien search: every root alpha^i of the locator gives location 255 - i.
// Term j of the locator at alpha^i is kept as an exponent that grows by j
// from one i to the next.
void chien_search(const rs_coder *coder, rs_decode_work *work) {
  int32_t terms[257];
  for (int32_t j = 0; j <= work->degree; ++j) terms[j] = coder->log[work->locator[j]];
  work->root_count = 0;
  for (int32_t i = 1; i <= kWordLength && work->root_count < work->degree; ++i) {
    int32_t value = 0;
    for (int32_t j = 0; j <= work->degree; ++j) {
      if (terms[j] == kLogOfZero) continue;
      terms[j] += j;
      if (terms[j] >= kWordLength) terms[j] -= kWordLength;
      value ^= coder->antilog[terms[j]];
    }
    if (value != 0) continue;
    work->root_exponents[work->root_count] = i;
    work->locations[work->root_count] = kWordLength - i;
    ++work->root_count;
  }
}

// Forney's formula with the first root of the generator at alpha^0:
// value = omega(X^-1) x X / locator'(X^-1). 0 when a denominator is zero.
int compute_error_values(const rs_coder *coder, rs_decode_work *work) {
  const int32_t n = work->parity_count;
  int32_t evaluator[256];
  for (int32_t i = 0; i < n; ++i) {
    evaluator[i] = 0;
    for (int32_t j = 0; j <= i && j <= work->degree; ++j)
      evaluator[i] ^= multiply(coder, work->syndromes[i - j], work->locator[j]);
  }
  int32_t derivative[256];
  for (int32_t j = 0; j < work->degree; ++j) derivative[j] = (j % 2 == 0) ? work->locator[j + 1] : 0;
  for (int32_t e = 0; e < work->root_count; ++e) {
    const int32_t i = work->root_exponents[e];
    const int32_t numerator =
        multiply(coder, evaluate_at_power(coder, evaluator, n - 1, i), alpha_power(coder, kWordLength - i));
    const int32_t denominator = evaluate_at_power(coder, derivative, work->degree - 1, i);
    if (denominator == 0) return 0;
    work->values[e] = multiply(coder, numerator, inverse(coder, denominator));
  }
  return 1;
}

// Encoder step with a zero feedback: the register b[0..last] moves up by one.
void shift_register(int32_t *b, int32_t last) {
  for (int32_t j = last; j > 0; --j) b[j] = b[j - 1];
  b[0] = 0;
}

// Encoder step with a non-zero feedback (an exponent): the register moves up
// by one and takes the feedback times the generator.
void feed_register(const rs_coder *coder, int32_t feedback, int32_t *b, int32_t last) {
  const int32_t *g = coder->generator;
  const int32_t *power = coder->antilog_of_sum + feedback;
  for (int32_t j = last; j > 0; --j) b[j] = g[j] != kLogOfZero ? b[j - 1] ^ power[g[j]] : b[j - 1];
  b[0] = power[g[0]];
}

}  // namespace

void rs_build_field_tables(rs_coder *coder) {
  int32_t mask = 1;
  coder->antilog[8] = 0;
  for (int32_t i = 0; i < 8; ++i, mask <<= 1) {
    coder->antilog[i] = mask;
    coder->log[mask] = i;
    if (rs_primitive_poly[i] != 0) coder->antilog[8] ^= mask;
  }
  coder->log[coder->antilog[8]] = 8;
  for (int32_t i = 9; i < kWordLength; ++i) {
    const int32_t previous = coder->antilog[i - 1];
    coder->antilog[i] = previous >= 0x80 ? coder->antilog[8] ^ ((previous ^ 0x80) << 1) : previous << 1;
    coder->log[coder->antilog[i]] = i;
  }
  coder->log[0] = kLogOfZero;
  coder->antilog[kWordLength] = 0;
  for (int32_t i = 0; i < 2 * kWordLength; ++i) coder->antilog_of_sum[i] = coder->antilog[i % kWordLength];
}

void rs_build_generator_poly(rs_coder *coder) {
  int32_t *g = coder->generator;
  const int32_t degree = kWordLength - coder->kk;
  g[0] = 1;
  g[1] = 1;
  for (int32_t i = 2; i <= degree; ++i) {
    g[i] = 1;
    for (int32_t j = i - 1; j > 0; --j)
      g[j] = g[j] != 0 ? g[j - 1] ^ multiply(coder, g[j], coder->antilog[i - 1]) : g[j - 1];
    g[0] = multiply(coder, g[0], coder->antilog[i - 1]);
  }
  for (int32_t i = 0; i <= degree; ++i) g[i] = coder->log[g[i]];
}

int rs_setup(rs_coder *coder, int32_t kk) {
  if (kk >= kWordLength) {
    std::fputs("KK must be less than 2**MM - 1\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  if (kk < 1) return 0;
  coder->kk = kk;
  rs_build_field_tables(coder);
  rs_build_generator_poly(coder);
  return 1;
}

int rs_encode_block(const rs_coder *coder, const uint8_t *message, uint8_t *parity) {
  const int32_t last = kWordLength - coder->kk - 1;
  int32_t b[256] = {};
  int32_t i = coder->kk - 1;
  // A zero byte leaves the all-zero register as it is: the zeros after a
  // shortened code's data are passed over.
  while (i >= 0 && message[i] == 0) --i;
  for (; i >= 0; --i) {
    const int32_t feedback = coder->log[message[i] ^ b[last]];
    if (feedback == kLogOfZero) {
      shift_register(b, last);
    } else {
      feed_register(coder, feedback, b, last);
    }
  }
  for (int32_t j = 0; j <= last; ++j) parity[j] = static_cast<uint8_t>(b[j]);
  return 0;
}

int rs_decode_block(const rs_coder *coder, uint8_t *word, const int32_t *erasures, int32_t erasure_count) {
  rs_decode_work work;
  work.parity_count = kWordLength - coder->kk;
  if (erasure_count < 0 || erasure_count > work.parity_count) return -1;
  if (!compute_syndromes(coder, word, &work)) return 0;
  if (!start_locator(coder, erasures, erasure_count, &work)) return -1;
  berlekamp_massey(coder, erasure_count, &work);
  // A locator of degree above (parity + erasures) / 2 means more errors than
  // the code can correct.
  if (work.degree == 0 || 2 * work.degree > work.parity_count + erasure_count) return -1;
  chien_search(coder, &work);
  if (work.root_count != work.degree) return -1;
  if (!compute_error_values(coder, &work)) return -1;
  for (int32_t e = 0; e < work.root_count; ++e) word[work.locations[e]] ^= static_cast<uint8_t>(work.values[e]);
  return work.root_count;
}
