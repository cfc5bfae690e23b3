// The three coding passes, written once for encoding and decoding. A coder
// policy supplies the decisions: the encoder derives each from the sample and
// codes it, the decoder reads it and builds the sample up. Each pass visits the
// samples in stripes of four rows, column by column, and keeps every choice of
// context and every flag change in the flag words.
#ifndef TARNWICK_T1_PASSES_H
#define TARNWICK_T1_PASSES_H

#include "t1_private.h"

// A coder policy offers:
//   int significance(int context, int32_t &sample)  the zero-coding decision
//   int sign(int context, int prediction, int32_t &sample)  the sign, 1 negative
//   void refine(int context, int32_t &sample)
//   int run(const int32_t *column, int row_step)  the first row that becomes
//       significant in a run-length column, or -1 when none does

// The flag of row j of a stripe seen through the vertically causal mask.
template <bool Vsc>
[[gnu::always_inline]] inline uint16_t t1_row_mask(int j, int y, int h) {
  if (!Vsc) return T1_MASK_ALL;
  return j == 3 || y + j == h - 1 ? T1_MASK_VSC : T1_MASK_ALL;
}

template <class Coder>
[[gnu::always_inline]] inline void t1_sign_step(Coder &coder, uint16_t *flag, int32_t *sample, uint16_t seen,
                                                int stride) {
  const int index = (seen >> 4) & 0xFF;
  const int sign = coder.sign(t1_sc_context_table[index], t1_sign_prediction_table[index], *sample);
  t1_mark_significant(flag, sign, stride);
}

template <class Coder>
[[gnu::always_inline]] inline void t1_sig_step(Coder &coder, uint16_t *flag, int32_t *sample, const uint8_t *zc,
                                               uint16_t mask, int stride) {
  const uint16_t seen = *flag & mask;
  if ((seen & T1_MASK_NEIGHBOURS) == 0 || (seen & (T1_FLAG_SIG | T1_FLAG_VISITED)) != 0) return;
  if (coder.significance(zc[seen & T1_MASK_NEIGHBOURS], *sample)) t1_sign_step(coder, flag, sample, seen, stride);
  *flag |= T1_FLAG_VISITED;
}

template <class Coder>
[[gnu::always_inline]] inline void t1_ref_step(Coder &coder, uint16_t *flag, int32_t *sample, uint16_t mask) {
  const uint16_t seen = *flag & mask;
  if ((seen & (T1_FLAG_SIG | T1_FLAG_VISITED)) != T1_FLAG_SIG) return;
  const int context = (seen & T1_FLAG_REFINED) != 0      ? T1_CTX_REF_AGAIN
                      : (seen & T1_MASK_NEIGHBOURS) != 0 ? T1_CTX_REF_NEIGHBOURS
                                                         : T1_CTX_REF_ALONE;
  coder.refine(context, *sample);
  *flag |= T1_FLAG_REFINED;
}

template <class Coder>
[[gnu::always_inline]] inline void t1_cleanup_step(Coder &coder, uint16_t *flag, int32_t *sample, const uint8_t *zc,
                                                   uint16_t mask, int stride) {
  const uint16_t seen = *flag & mask;
  if ((seen & (T1_FLAG_SIG | T1_FLAG_VISITED)) == 0 && coder.significance(zc[seen & T1_MASK_NEIGHBOURS], *sample)) {
    t1_sign_step(coder, flag, sample, seen, stride);
  }
  *flag &= static_cast<uint16_t>(~T1_FLAG_VISITED);
}

// Calls step(flag, sample, row in stripe, mask) for every sample in scan
// order; column(flags, rows) may skip a whole stripe column by returning false.
template <bool Vsc, class Column, class Step>
[[gnu::always_inline]] inline void t1_scan(t1_coder *t1, Column column, Step step) {
  const int w = t1->w;
  const int h = t1->h;
  const int stride = t1->flags_stride;
  for (int y = 0; y < h; y += 4) {
    const int rows = h - y < 4 ? h - y : 4;
    uint16_t *flag = t1->flags + (y + 1) * stride + 1;
    int32_t *sample = t1->data + y * w;
    for (int x = 0; x < w; ++x, ++flag, ++sample) {
      if (!column(flag, rows)) continue;
      if (rows == 4) {
        step(flag, sample, 0, t1_row_mask<Vsc>(0, y, h));
        step(flag + stride, sample + w, 1, t1_row_mask<Vsc>(1, y, h));
        step(flag + 2 * stride, sample + 2 * w, 2, t1_row_mask<Vsc>(2, y, h));
        step(flag + 3 * stride, sample + 3 * w, 3, t1_row_mask<Vsc>(3, y, h));
      } else {
        for (int j = 0; j < rows; ++j) step(flag + j * stride, sample + j * w, j, t1_row_mask<Vsc>(j, y, h));
      }
    }
  }
}

// OR of the flag words of a stripe column.
[[gnu::always_inline]] inline uint16_t t1_column_flags(const uint16_t *flag, int rows, int stride) {
  uint16_t any = 0;
  for (int j = 0; j < rows; ++j) any |= flag[j * stride];
  return any;
}

// Each pass works on a local copy of the coder policy, so that its registers
// stay in locals for the whole pass.
template <bool Vsc, class Coder>
void t1_significance_pass(t1_coder *t1, Coder &shared, int orient) {
  Coder coder = shared;
  const int stride = t1->flags_stride;
  const uint8_t *zc = t1_zc_context_table.data() + orient * 256;
  t1_scan<Vsc>(
      t1,
      [stride](const uint16_t *flag, int rows)
          __attribute__((always_inline)) { return t1_column_flags(flag, rows, stride) != 0; },
      [&](uint16_t * flag, int32_t * sample, int, uint16_t mask)
          __attribute__((always_inline)) { t1_sig_step(coder, flag, sample, zc, mask, stride); });
  shared = coder;
}

template <bool Vsc, class Coder>
void t1_refinement_pass(t1_coder *t1, Coder &shared) {
  Coder coder = shared;
  const int stride = t1->flags_stride;
  t1_scan<Vsc>(
      t1,
      [stride](const uint16_t *flag, int rows)
          __attribute__((always_inline)) { return (t1_column_flags(flag, rows, stride) & T1_FLAG_SIG) != 0; },
      [&](uint16_t * flag, int32_t * sample, int, uint16_t mask)
          __attribute__((always_inline)) { t1_ref_step(coder, flag, sample, mask); });
  shared = coder;
}

template <bool Vsc, class Coder>
void t1_cleanup_pass(t1_coder *t1, Coder &shared, int orient) {
  Coder coder = shared;
  const int w = t1->w;
  const int h = t1->h;
  const int stride = t1->flags_stride;
  const uint8_t *zc = t1_zc_context_table.data() + orient * 256;
  for (int y = 0; y < h; y += 4) {
    const int rows = h - y < 4 ? h - y : 4;
    uint16_t *flag = t1->flags + (y + 1) * stride + 1;
    int32_t *sample = t1->data + y * w;
    for (int x = 0; x < w; ++x, ++flag, ++sample) {
      int j = 0;
      if (rows == 4) {
        const uint16_t any = flag[0] | flag[stride] | flag[2 * stride] | (flag[3 * stride] & t1_row_mask<Vsc>(3, y, h));
        if ((any & (T1_FLAG_SIG | T1_FLAG_VISITED | T1_MASK_NEIGHBOURS)) == 0) {
          const int first = coder.run(sample, w);
          if (first < 0) continue;
          uint16_t *hit = flag + first * stride;
          t1_sign_step(coder, hit, sample + first * w, *hit & t1_row_mask<Vsc>(first, y, h), stride);
          j = first + 1;
        }
      }
      for (; j < rows; ++j) {
        t1_cleanup_step(coder, flag + j * stride, sample + j * w, zc, t1_row_mask<Vsc>(j, y, h), stride);
      }
    }
  }
  shared = coder;
}

// Runs one pass of the given type with the coder policy.
template <class Coder>
void t1_code_pass(t1_coder *t1, Coder &coder, int type, int orient, bool vsc) {
  if (type == T1_PASS_SIG) {
    vsc ? t1_significance_pass<true>(t1, coder, orient) : t1_significance_pass<false>(t1, coder, orient);
  } else if (type == T1_PASS_REF) {
    vsc ? t1_refinement_pass<true>(t1, coder) : t1_refinement_pass<false>(t1, coder);
  } else {
    vsc ? t1_cleanup_pass<true>(t1, coder, orient) : t1_cleanup_pass<false>(t1, coder, orient);
  }
}

#endif
