// The 13-bit fixed-point products of the irreversible transforms.
#ifndef TARNWICK_FIXED_POINT_H
#define TARNWICK_FIXED_POINT_H

#include <cstdint>

// (a + b) x k / 8192, halves rounded upwards, kept modulo 2^32 like the sums
// it enters, formed in 32-bit lanes so that the loops using it vectorise:
// with a = ha x 8192 + la and b = hb x 8192 + lb (0 <= la, lb < 8192) it is
// (ha + hb) x k plus the rounded ((la + lb) x k + 4096) / 8192, where (ha +
// hb) x k is needed only modulo 2^32 and (la + lb) x k + 4096 < 2^32 for
// k < 2^18. Int is int32_t or a vector of them, Unsigned the same lanes
// unsigned; vectors go by reference, which code compiled for any processor
// level may call.
template <typename Int, typename Unsigned>
void fixed_product_to(Unsigned &product, const Int &a, const Int &b, uint32_t k) {
  const auto low = __builtin_bit_cast(Unsigned, (a & 8191) + (b & 8191));
  const auto high = __builtin_bit_cast(Unsigned, (a >> 13) + (b >> 13));
  product = high * k + ((low * k + 4096) >> 13);
}

inline uint32_t fixed_product(int32_t a, int32_t b, uint32_t k) {
  uint32_t product;
  fixed_product_to(product, a, b, k);
  return product;
}

#endif
