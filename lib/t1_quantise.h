// Quantisation of a code-block's cells into the sample form tier-1 encodes:
// sign-magnitude with 6 fractional bits, one row at a time, giving the row's
// samples ORed together. Reversible cells are integers; irreversible ones
// carry 11 fractional bits and are multiplied by the band's inverse step.
// The encoder holds a block's samples by stripe column (t1_sample_layout):
// rows are quantised into a scratch and then set out column by column.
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
  // Sets out `count` columns of the `height` (1 to 4) rows, `stride` apart,
  // one column after the other.
  void (*stripe_columns)(const int32_t *rows, int32_t stride, int32_t *columns, int32_t count, int height);
};

// The variants, the plain one at index 0.
int t1_quantise_variant_count(void);
const t1_quantise_variant *t1_quantise_variant_at(int index);
// The widest variant the processor runs, chosen once.
const t1_quantise_variant &t1_fastest_quantise_variant(void);

// Columns of a stripe set out at a time, through a scratch of their rows.
constexpr int32_t T1_STRIPE_CHUNK = 256;

// Fills the w x h samples at `data`, held by stripe column, from
// fill_row(row, first column, count, out), which writes that part of the row
// and gives its samples ORed; gives them all ORed.
template <class FillRow>
uint32_t t1_fill_by_column(int32_t *data, int32_t w, int32_t h, FillRow fill_row) {
  const t1_quantise_variant &variant = t1_fastest_quantise_variant();
  alignas(16) int32_t rows[4 * T1_STRIPE_CHUNK];
  uint32_t samples = 0;
  for (int32_t y = 0; y < h; y += 4) {
    const int height = h - y < 4 ? h - y : 4;
    int32_t *stripe = data + static_cast<int64_t>(y) * w;
    for (int32_t x = 0; x < w; x += T1_STRIPE_CHUNK) {
      const int32_t count = w - x < T1_STRIPE_CHUNK ? w - x : T1_STRIPE_CHUNK;
      for (int r = 0; r < height; ++r) samples |= fill_row(y + r, x, count, rows + r * T1_STRIPE_CHUNK);
      variant.stripe_columns(rows, T1_STRIPE_CHUNK, stripe + static_cast<int64_t>(x) * height, count, height);
    }
  }
  return samples;
}

#endif
