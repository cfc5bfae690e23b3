// The three coding passes, written once for encoding and decoding. A coder
// policy supplies the decisions: the encoder derives each from the sample and
// codes it, the decoder reads it and builds the sample up. Each pass visits the
// samples in stripes of four rows, column by column, and keeps every choice of
// context and every state change in the stripe columns' state words.
//
// Compiled once per processor level (t1_variants.h): the including file opens
// a namespace (and a target region) around each inclusion, so this file has
// no include guard. It needs t1_private.h included before.

// A coder policy offers:
//   int significance(int context, int32_t &sample)  the zero-coding decision
//   int sign(int context, int prediction, int32_t &sample)  the sign, 1 negative
//   void refine(int context, int32_t &sample)
//   int run(const int32_t *column, int row_step)  the first row that becomes
//       significant in a run-length column, or -1 when none does
// and may set `static constexpr bool samples_by_column = true` to hold each
// stripe column's samples together, and `static constexpr bool
// refines_whole_columns = true` to refine the full stripe columns whose four
// rows are all refined in one step.

// Where the samples lie. Row by row, the default: the next column is the
// next sample and the next row w samples on. By column: the columns of a
// stripe of `rows` rows one after the other, each its rows in turn, so the
// next row is the next sample and the next column `rows` samples on. Either
// way the stripe from row y starts at sample y w.
template <class Coder, class = void>
struct t1_sample_layout {
  static constexpr bool by_column = false;
};
template <class Coder>
struct t1_sample_layout<Coder, std::void_t<decltype(Coder::samples_by_column)>> {
  static constexpr bool by_column = Coder::samples_by_column;
};

template <class Coder, class = void>
struct t1_refines_whole_columns : std::false_type {};
template <class Coder>
struct t1_refines_whole_columns<Coder, std::void_t<decltype(Coder::refines_whole_columns)>>
    : std::bool_constant<Coder::refines_whole_columns> {};

// The neighbourhood mask of row j of a stripe: in the vertically causal mode
// the rows below the stripe count as insignificant.
template <bool Vsc>
[[gnu::always_inline]] inline uint32_t t1_row_mask(int j) {
  return Vsc && j == 3 ? T1_NB_VSC : T1_NB_NEIGHBOURS;
}

// The steps work on the word of their stripe column in a local, written back
// once the column is done.
template <class Coder>
[[gnu::always_inline]] inline void t1_sign_step(Coder &coder, uint32_t &word, uint32_t *col, int j, int32_t *sample,
                                                uint32_t mask, int stride) {
  const int index = t1_sign_index(word, col, j, mask);
  const int sign = coder.sign(t1_sc_context_table[index], t1_sign_prediction_table[index], *sample);
  t1_mark_significant(word, col, j, static_cast<uint32_t>(sign), stride);
}

template <class Coder>
[[gnu::always_inline]] inline void t1_sig_step(Coder &coder, uint32_t &word, uint32_t *col, int j, int32_t *sample,
                                               const uint8_t *zc, uint32_t mask, int stride) {
  const uint32_t nb = t1_neighbourhood(word, j);
  if (!(((nb & mask) != 0) & ((nb & T1_NB_SELF) == 0))) return;
  if (coder.significance(zc[nb & mask], *sample)) t1_sign_step(coder, word, col, j, sample, mask, stride);
  word |= 1u << (T1_VISITED_SHIFT + j);
}

// Refinement context by whether the sample was refined before and whether it
// has significant neighbours.
inline constexpr std::array<uint8_t, 4> t1_refinement_contexts = {T1_CTX_REF_ALONE, T1_CTX_REF_NEIGHBOURS,
                                                                  T1_CTX_REF_AGAIN, T1_CTX_REF_AGAIN};

template <class Coder>
[[gnu::always_inline]] inline void t1_ref_step(Coder &coder, uint32_t &word, int j, int32_t *sample, uint32_t mask) {
  const uint32_t sig = t1_sig_bit(j, T1_HERE);
  if ((word & (sig | 1u << (T1_VISITED_SHIFT + j))) != sig) return;
  const uint32_t again = (word >> (T1_REFINED_SHIFT + j)) & 1;
  const uint32_t neighbours = (t1_neighbourhood(word, j) & mask) != 0;
  coder.refine(t1_refinement_contexts[again << 1 | neighbours], *sample);
  word |= 1u << (T1_REFINED_SHIFT + j);
}

template <class Coder>
[[gnu::always_inline]] inline void t1_cleanup_step(Coder &coder, uint32_t &word, uint32_t *col, int j,
                                                   int32_t *sample, const uint8_t *zc, uint32_t mask, int stride) {
  if ((word & (t1_sig_bit(j, T1_HERE) | 1u << (T1_VISITED_SHIFT + j))) != 0) return;
  if (coder.significance(zc[t1_neighbourhood(word, j) & mask], *sample)) t1_sign_step(coder, word, col, j, sample, mask, stride);
}

// Takes no full stripe column whole.
struct t1_no_whole_column {
  bool operator()(uint32_t &, int32_t *, int) const { return false; }
};

// Calls step(word, column, row in stripe, sample, mask) for every sample in
// scan order; column(word, rows) may skip a whole stripe column by returning
// false, and whole(word, sample, row step) may code a full one at once by
// returning true. Samples held by column have their steps known at compile
// time in full stripes.
template <bool Vsc, class Coder, class Column, class Step, class Whole = t1_no_whole_column>
[[gnu::always_inline]] inline void t1_scan(t1_coder *t1, Column column, Step step, Whole whole = {}) {
  constexpr bool by_column = t1_sample_layout<Coder>::by_column;
  const int w = t1->w;
  const int h = t1->h;
  const int stride = t1->flags_stride;
  const int row_step = by_column ? 1 : w;
  for (int y = 0; y < h; y += 4) {
    const int rows = h - y < 4 ? h - y : 4;
    const int column_step = by_column ? rows : 1;
    uint32_t *col = t1->flags + (y / 4 + 1) * stride + 1;
    int32_t *sample = t1->data + y * w;
    if constexpr (by_column) {
      if (rows == 4) {
        for (int x = 0; x < w; ++x, ++col, sample += 4) {
          uint32_t word = *col;
          if (!column(word, 4)) continue;
          if (!whole(word, sample, 1)) {
            step(word, col, 0, sample, t1_row_mask<Vsc>(0));
            step(word, col, 1, sample + 1, t1_row_mask<Vsc>(1));
            step(word, col, 2, sample + 2, t1_row_mask<Vsc>(2));
            step(word, col, 3, sample + 3, t1_row_mask<Vsc>(3));
          }
          *col = word;
        }
        continue;
      }
    }
    for (int x = 0; x < w; ++x, ++col, sample += column_step) {
      uint32_t word = *col;
      if (!column(word, rows)) continue;
      if (rows == 4) {
        if (!whole(word, sample, row_step)) {
          step(word, col, 0, sample, t1_row_mask<Vsc>(0));
          step(word, col, 1, sample + row_step, t1_row_mask<Vsc>(1));
          step(word, col, 2, sample + 2 * row_step, t1_row_mask<Vsc>(2));
          step(word, col, 3, sample + 3 * row_step, t1_row_mask<Vsc>(3));
        }
      } else {
        for (int j = 0; j < rows; ++j) step(word, col, j, sample + j * row_step, t1_row_mask<Vsc>(j));
      }
      *col = word;
    }
  }
}

// Each pass works on a local copy of the coder policy, so that its registers
// stay in locals for the whole pass.
template <bool Vsc, class Coder>
void t1_significance_pass(t1_coder *t1, Coder &shared, int orient) {
  Coder coder = shared;
  const int stride = t1->flags_stride;
  const uint8_t *zc = t1_zc_context_table.data() + orient * 512;
  t1_scan<Vsc, Coder>(
      t1, [](uint32_t word, int) __attribute__((always_inline)) { return (word & T1_SIG_AROUND) != 0; },
      [&](uint32_t & word, uint32_t * col, int j, int32_t * sample, uint32_t mask)
          __attribute__((always_inline)) { t1_sig_step(coder, word, col, j, sample, zc, mask, stride); });
  shared = coder;
}

// A full stripe column whose four rows are all significant, none of them
// found so in this plane, refines every row; each has a significant
// neighbour in the column, so its context depends only on whether it was
// refined before. One test of the word instead of one for each row.
template <class Coder>
[[gnu::always_inline]] inline bool t1_refine_whole_column(Coder &coder, uint32_t &word, int32_t *sample,
                                                          int row_step) {
  if ((word & (T1_SIG_ROWS | T1_VISITED_ALL)) != T1_SIG_ROWS) return false;
  for (int j = 0; j < 4; ++j) {
    coder.refine(T1_CTX_REF_NEIGHBOURS + ((word >> (T1_REFINED_SHIFT + j)) & 1), sample[j * row_step]);
  }
  word |= 0xFu << T1_REFINED_SHIFT;
  return true;
}

template <bool Vsc, class Coder>
void t1_refinement_pass(t1_coder *t1, Coder &shared) {
  Coder coder = shared;
  auto column = [](uint32_t word, int) __attribute__((always_inline)) { return (word & T1_SIG_ROWS) != 0; };
  auto step = [&](uint32_t & word, uint32_t *, int j, int32_t * sample, uint32_t mask)
                  __attribute__((always_inline)) { t1_ref_step(coder, word, j, sample, mask); };
  if constexpr (t1_refines_whole_columns<Coder>::value) {
    t1_scan<Vsc, Coder>(t1, column, step,
                        [&](uint32_t & word, int32_t * sample, int row_step) __attribute__((always_inline)) {
                          return t1_refine_whole_column(coder, word, sample, row_step);
                        });
  } else {
    t1_scan<Vsc, Coder>(t1, column, step);
  }
  shared = coder;
}

// Cleanup of the rows from first on of a full stripe column, each row's
// step with its row known at compile time.
template <bool Vsc, class Coder>
[[gnu::always_inline]] inline void t1_cleanup_full_column(Coder &coder, uint32_t &word, uint32_t *col, int first,
                                                          int32_t *sample, const uint8_t *zc, int row_step,
                                                          int stride) {
  switch (first) {
    case 0:
      t1_cleanup_step(coder, word, col, 0, sample, zc, t1_row_mask<Vsc>(0), stride);
      [[fallthrough]];
    case 1:
      t1_cleanup_step(coder, word, col, 1, sample + row_step, zc, t1_row_mask<Vsc>(1), stride);
      [[fallthrough]];
    case 2:
      t1_cleanup_step(coder, word, col, 2, sample + 2 * row_step, zc, t1_row_mask<Vsc>(2), stride);
      [[fallthrough]];
    case 3:
      t1_cleanup_step(coder, word, col, 3, sample + 3 * row_step, zc, t1_row_mask<Vsc>(3), stride);
      break;
    default:
      break;
  }
}

// The cleanup of one stripe column; a full column without significance or
// visits around it starts in run mode. False when it stays so, its word
// left as it was.
template <bool Vsc, class Coder>
[[gnu::always_inline]] inline bool t1_cleanup_column(Coder &coder, uint32_t &word, uint32_t *col, int rows,
                                                     int32_t *sample, const uint8_t *zc, int row_step, int stride) {
  constexpr uint32_t run_mask = (Vsc ? T1_SIG_AROUND_VSC : T1_SIG_AROUND) | T1_VISITED_ALL;
  if (rows < 4) {
    for (int j = 0; j < rows; ++j) {
      t1_cleanup_step(coder, word, col, j, sample + j * row_step, zc, t1_row_mask<Vsc>(j), stride);
    }
  } else if ((word & run_mask) != 0) {
    t1_cleanup_full_column<Vsc>(coder, word, col, 0, sample, zc, row_step, stride);
  } else {
    const int first = coder.run(sample, row_step);
    if (first < 0) return false;
    t1_sign_step(coder, word, col, first, sample + first * row_step, t1_row_mask<Vsc>(first), stride);
    t1_cleanup_full_column<Vsc>(coder, word, col, first + 1, sample, zc, row_step, stride);
  }
  return true;
}

template <bool Vsc, class Coder>
void t1_cleanup_pass(t1_coder *t1, Coder &shared, int orient) {
  Coder coder = shared;
  const int w = t1->w;
  const int h = t1->h;
  const int stride = t1->flags_stride;
  const uint8_t *zc = t1_zc_context_table.data() + orient * 512;
  const int row_step = t1_sample_layout<Coder>::by_column ? 1 : w;
  for (int y = 0; y < h; y += 4) {
    const int rows = h - y < 4 ? h - y : 4;
    const int column_step = t1_sample_layout<Coder>::by_column ? rows : 1;
    uint32_t *col = t1->flags + (y / 4 + 1) * stride + 1;
    int32_t *sample = t1->data + y * w;
    if constexpr (t1_sample_layout<Coder>::by_column) {
      if (rows == 4) {
        for (int x = 0; x < w; ++x, ++col, sample += 4) {
          uint32_t word = *col;
          if (t1_cleanup_column<Vsc>(coder, word, col, 4, sample, zc, 1, stride)) *col = word & ~T1_VISITED_ALL;
        }
        continue;
      }
    }
    for (int x = 0; x < w; ++x, ++col, sample += column_step) {
      uint32_t word = *col;
      if (t1_cleanup_column<Vsc>(coder, word, col, rows, sample, zc, row_step, stride)) *col = word & ~T1_VISITED_ALL;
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
