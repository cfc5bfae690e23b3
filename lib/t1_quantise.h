// Quantisation of a code-block's cells into the sample form tier-1 encodes:
// sign-magnitude with 6 fractional bits, one row at a time, giving the row's
// samples ORed together. Reversible cells are integers; irreversible ones
// carry 11 fractional bits and are multiplied by the band's inverse step.
#ifndef TARNWICK_T1_QUANTISE_H
#define TARNWICK_T1_QUANTISE_H

#include <cstdint>

// 2^26 over the step size in 13 fractional bits; a step below 1/8192 counts as 1/8192.
uint32_t t1_inverse_step(float stepsize);

// A compiled version of the row loads: supported() tells whether this
// processor runs it; every version gives the same samples as the plain one.
struct t1_quantise_variant {
  const char *name;
  int (*supported)(void);
  uint32_t (*reversible_row)(const int32_t *cells, int32_t *samples, int32_t count);
  uint32_t (*irreversible_row)(const int32_t *cells, int32_t *samples, int32_t count, uint32_t inverse);
};

// The variants, the plain one at index 0.
int t1_quantise_variant_count(void);
const t1_quantise_variant *t1_quantise_variant_at(int index);
// The widest variant the processor runs, chosen once.
const t1_quantise_variant &t1_fastest_quantise_variant(void);

#endif
