// The 13-bit fixed-point product in 32-bit lanes against its 64-bit
// definition, floor(((a + b) k + 4096) / 8192) modulo 2^32, for operands
// of every size and the factors of the irreversible transforms up to the
// largest allowed.
#include <gtest/gtest.h>

#include <random>

#include "fixed_point.h"

namespace {

uint32_t defined_product(int32_t a, int32_t b, uint32_t k) {
  const int64_t sum = int64_t{a} + b;
  return static_cast<uint32_t>((sum * k + 4096) >> 13);
}

TEST(FixedPoint, ProductIsTheRounded64BitProductModulo2To32) {
  const uint32_t factors[] = {1, 434, 666, 934, 2449, 3633, 4096, 5038, 6659, 7233, 8192, 12993, (1u << 18) - 1};
  const int32_t edges[] = {0,
                           1,
                           -1,
                           4095,
                           4096,
                           -4096,
                           -4097,
                           8191,
                           8192,
                           -8191,
                           -8192,
                           INT32_MAX,
                           INT32_MIN,
                           INT32_MAX - 8191,
                           INT32_MIN + 8191};
  std::mt19937 random(31);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  for (const uint32_t k : factors) {
    for (const int32_t a : edges) {
      for (const int32_t b : edges)
        ASSERT_EQ(fixed_product(a, b, k), defined_product(a, b, k)) << a << " " << b << " " << k;
    }
    for (int i = 0; i < 20000; ++i) {
      const int32_t a = any(random) >> (random() % 32), b = any(random) >> (random() % 32);
      ASSERT_EQ(fixed_product(a, b, k), defined_product(a, b, k)) << a << " " << b << " " << k;
    }
  }
}

}  // namespace
