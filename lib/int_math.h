// Integer arithmetic shared by the coders' geometry and parameter setup.
#ifndef TARNWICK_INT_MATH_H
#define TARNWICK_INT_MATH_H

#include <cstdint>

// a / b rounded up, for a >= 0 and b > 0.
constexpr int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Bytes of count records of type T, rounded up to a multiple of align so that
// what is laid out after them in the same block stays aligned.
template <typename T>
constexpr int64_t aligned_bytes(int64_t count, int64_t align) {
  return ceil_div(count * static_cast<int64_t>(sizeof(T)), align) * align;
}

// How often value halves before it reaches 1: the exponent of the largest
// power of two not above value, and 0 for value <= 1.
constexpr int floor_log2(int32_t value) {
  int halvings = 0;
  while (value > 1) {
    value >>= 1;
    ++halvings;
  }
  return halvings;
}

#endif
