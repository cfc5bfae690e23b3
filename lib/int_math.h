// Integer arithmetic shared by the coders' geometry and parameter setup.
#ifndef TARNWICK_INT_MATH_H
#define TARNWICK_INT_MATH_H

#include <cstdint>

// a / b rounded up, for a >= 0 and b > 0.
constexpr int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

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
