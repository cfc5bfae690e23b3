// Tier-1 internals shared by the code-block encoder and decoder: the coder
// record, the state flags, the context and distortion tables, the pass rules.
#ifndef TARNWICK_T1_PRIVATE_H
#define TARNWICK_T1_PRIVATE_H

#include <tbb/task_group.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mqc.h"
#include "raw.h"
#include "t1.h"
#include "threads.h"

// The compiled variants of the coding passes (t1_variants.h).
constexpr int T1_VARIANT_PLAIN = 0;
constexpr int T1_VARIANT_LZCNT = 1;
// The one-step leading-zero count exists on x86 processors only.
#if defined(__x86_64__) || defined(__i386__)
#define TARNWICK_T1_LZCNT 1
#else
#define TARNWICK_T1_LZCNT 0
#endif
// The fastest variant this processor runs.
int t1_fastest_variant();

struct t1_coder {
  tkw_codec *codec;
  int variant;  // the passes' variant, T1_VARIANT_*
  mq_coder *mq;
  raw_reader *raw;
  int32_t *data;    // w x h samples, by stripe column while coded (t1_sample_layout); magnitudes below 2^31
  uint32_t *flags;  // one state word per stripe column, with a border of one word/stripe all round
  int32_t w, h;
  int32_t data_capacity;
  int32_t flags_capacity;
  int32_t flags_stride;  // words per stripe: w + 2
  uint8_t *output;        // the coded data of the block being encoded, two zero bytes first
  int32_t output_capacity;
  tcd_pass *passes;  // the pass records of the block being encoded, TCD_MAX_PASSES of them
};

// ---------------------------------------------------------------- state words
// The word of a stripe column holds, for each row r from -1 to 4 (the
// stripe's four rows and the rows just above and below it), whether the
// samples west of the column, in it and east of it are significant: three
// bits from bit 3 (r + 1), so that the nine bits from bit 3 j are row j's
// whole neighbourhood. Then the signs of the column's samples in those rows
// (bit T1_NEG_SHIFT + r), and whether each of the four rows was visited or
// refined in the current plane.

constexpr int T1_WEST = 0;
constexpr int T1_HERE = 1;
constexpr int T1_EAST = 2;
constexpr int T1_NEG_SHIFT = 19;
constexpr int T1_VISITED_SHIFT = 24;
constexpr int T1_REFINED_SHIFT = 28;

constexpr uint32_t t1_sig_bit(int row, int side) { return 1u << (3 * (row + 1) + side); }

constexpr uint32_t T1_SIG_AROUND = 0x3FFFF;     // every significance bit of the word
constexpr uint32_t T1_SIG_AROUND_VSC = 0x7FFF;  // the same without the row below the stripe
constexpr uint32_t T1_SIG_ROWS = t1_sig_bit(0, T1_HERE) | t1_sig_bit(1, T1_HERE) | t1_sig_bit(2, T1_HERE) |
                                 t1_sig_bit(3, T1_HERE);  // the column's own four rows
constexpr uint32_t T1_VISITED_ALL = 0xFu << T1_VISITED_SHIFT;

// Bits of a row's neighbourhood: the row above, the row, the row below, each west to east.
constexpr uint32_t T1_NB_NW = 0x001;
constexpr uint32_t T1_NB_N = 0x002;
constexpr uint32_t T1_NB_NE = 0x004;
constexpr uint32_t T1_NB_W = 0x008;
constexpr uint32_t T1_NB_SELF = 0x010;
constexpr uint32_t T1_NB_E = 0x020;
constexpr uint32_t T1_NB_SW = 0x040;
constexpr uint32_t T1_NB_S = 0x080;
constexpr uint32_t T1_NB_SE = 0x100;
constexpr uint32_t T1_NB_NEIGHBOURS = 0x1EF;
constexpr uint32_t T1_NB_VSC = 0x02F;  // neighbours without the row below

// Bits of a sign-context index: significance of N, E, S, W, then their signs.
constexpr int T1_SC_SIG_N = 0x01;
constexpr int T1_SC_SIG_E = 0x02;
constexpr int T1_SC_SIG_S = 0x04;
constexpr int T1_SC_SIG_W = 0x08;
constexpr int T1_SC_NEG_N = 0x10;
constexpr int T1_SC_NEG_E = 0x20;
constexpr int T1_SC_NEG_S = 0x40;
constexpr int T1_SC_NEG_W = 0x80;

constexpr int T1_PASS_SIG = 0;
constexpr int T1_PASS_REF = 1;
constexpr int T1_PASS_CLEANUP = 2;

constexpr int T1_CTX_REF_ALONE = 14;
constexpr int T1_CTX_REF_NEIGHBOURS = 15;
constexpr int T1_CTX_REF_AGAIN = 16;
constexpr int T1_CTX_RUN = 17;
constexpr int T1_CTX_UNIFORM = 18;

// Deepest bit-plane a decoded sample may reach: 3 x 2^29 still fits 32 bits
// with the one fractional bit of decoding.
constexpr int T1_MAX_PLANES = 30;

// ---------------------------------------------------------------- tables

namespace t1_tables {

constexpr int count_of(uint32_t bits, uint32_t mask) { return __builtin_popcount(bits & mask); }

constexpr int zero_coding_context(int orient, uint32_t nb) {
  int h = count_of(nb, T1_NB_W | T1_NB_E);
  int v = count_of(nb, T1_NB_N | T1_NB_S);
  const int d = count_of(nb, T1_NB_NW | T1_NB_NE | T1_NB_SW | T1_NB_SE);
  if (orient == 3) {
    const int hv = h + v;
    if (d >= 3) return 8;
    if (d == 2) return hv >= 1 ? 7 : 6;
    if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
    return hv >= 2 ? 2 : hv;
  }
  if (orient == 1) {
    const int swap = h;
    h = v;
    v = swap;
  }
  if (h == 2) return 8;
  if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
  if (v == 2) return 4;
  if (v == 1) return 3;
  return d >= 2 ? 2 : d;
}

// Contribution of one direction to the sign contexts: 1, 0 or -1.
constexpr int sign_contribution(int index, int sig_a, int neg_a, int sig_b, int neg_b) {
  const int a = (index & sig_a) ? ((index & neg_a) ? -1 : 1) : 0;
  const int b = (index & sig_b) ? ((index & neg_b) ? -1 : 1) : 0;
  const int sum = a + b;
  return sum > 0 ? 1 : sum < 0 ? -1 : 0;
}

constexpr int horizontal_sign(int index) {
  return sign_contribution(index, T1_SC_SIG_E, T1_SC_NEG_E, T1_SC_SIG_W, T1_SC_NEG_W);
}
constexpr int vertical_sign(int index) {
  return sign_contribution(index, T1_SC_SIG_N, T1_SC_NEG_N, T1_SC_SIG_S, T1_SC_NEG_S);
}

constexpr int sign_context(int index) {
  const int h = horizontal_sign(index);
  const int v = vertical_sign(index);
  if (h == 0) return v == 0 ? 9 : 10;
  return h * v > 0 ? 13 : h * v < 0 ? 11 : 12;
}

constexpr int sign_prediction(int index) {
  const int h = horizontal_sign(index);
  const int v = vertical_sign(index);
  return h < 0 || (h == 0 && v < 0) ? 1 : 0;
}

constexpr std::array<uint8_t, 2048> make_zero_coding() {
  std::array<uint8_t, 2048> table{};
  for (int i = 0; i < 2048; ++i) table[i] = static_cast<uint8_t>(zero_coding_context(i >> 9, i & 0x1FF));
  return table;
}

template <int (*Entry)(int)>
constexpr std::array<uint8_t, 256> make_sign_table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(Entry(i));
  return table;
}

// 128 x max(0, floor(64 x + 0.5)): a squared error in units of 2^-13.
constexpr int16_t distortion_units(double x) {
  const double scaled = 64.0 * x + 0.5;
  return scaled < 1.0 ? 0 : static_cast<int16_t>(128 * static_cast<int>(scaled));
}

constexpr double square(double x) { return x * x; }

constexpr double sig_reduction(double t) { return square(t) - square(t - 1.5); }
constexpr double sig0_reduction(double t) { return square(t); }
constexpr double ref_reduction(double t) {
  return t < 1.0 ? square(t - 1.0) - square(t - 0.5) : square(t - 1.0) - square(t - 1.5);
}
constexpr double ref0_reduction(double t) { return square(t - 1.0); }

template <double (*Reduction)(double)>
constexpr std::array<int16_t, 128> make_distortion_table() {
  std::array<int16_t, 128> table{};
  for (int i = 0; i < 128; ++i) table[i] = distortion_units(Reduction(i / 64.0));
  return table;
}

}  // namespace t1_tables

// Zero-coding context by orientation x 512 + neighbourhood (its self bit ignored).
inline constexpr std::array<uint8_t, 2048> t1_zc_context_table = t1_tables::make_zero_coding();
inline constexpr std::array<uint8_t, 256> t1_sc_context_table = t1_tables::make_sign_table<t1_tables::sign_context>();
inline constexpr std::array<uint8_t, 256> t1_sign_prediction_table =
    t1_tables::make_sign_table<t1_tables::sign_prediction>();
inline constexpr std::array<int16_t, 128> t1_nmsedec_sig_table =
    t1_tables::make_distortion_table<t1_tables::sig_reduction>();
inline constexpr std::array<int16_t, 128> t1_nmsedec_sig0_table =
    t1_tables::make_distortion_table<t1_tables::sig0_reduction>();
inline constexpr std::array<int16_t, 128> t1_nmsedec_ref_table =
    t1_tables::make_distortion_table<t1_tables::ref_reduction>();
inline constexpr std::array<int16_t, 128> t1_nmsedec_ref0_table =
    t1_tables::make_distortion_table<t1_tables::ref0_reduction>();

// ---------------------------------------------------------------- shared operations

// Makes room for a w x h block with its sample and state buffers zeroed; 1,
// or 0 when the buffers could not be allocated.
int t1_prepare_buffers(t1_coder *t1, int w, int h);
// The same with the samples left as they are, for an encoder that loads every one.
int t1_prepare_encode_buffers(t1_coder *t1, int w, int h);

// The neighbourhood of row j (0 to 3) of a stripe column.
[[gnu::always_inline]] inline uint32_t t1_neighbourhood(uint32_t word, int j) { return (word >> (3 * j)) & 0x1FF; }

// Records a significant sample in row (-1 to 4) of the stripe column at col,
// whose own word is here: in that word and in the words west and east of it.
[[gnu::always_inline]] inline void t1_mark_in_row(uint32_t *col, uint32_t &here, int row, uint32_t negative) {
  col[-1] |= t1_sig_bit(row, T1_EAST);
  here |= t1_sig_bit(row, T1_HERE) | negative << (T1_NEG_SHIFT + row);
  col[1] |= t1_sig_bit(row, T1_WEST);
}

// Records that row j of the stripe column at col became significant: around
// its own word (kept by the caller in word while it works on the column), and
// for the first and last row also around the word of the stripe above or below.
[[gnu::always_inline]] inline void t1_mark_significant(uint32_t &word, uint32_t *col, int j, uint32_t negative,
                                                       int stride) {
  t1_mark_in_row(col, word, j, negative);
  if (j == 0) {
    t1_mark_in_row(col - stride, col[-stride], 4, negative);
  } else if (j == 3) {
    t1_mark_in_row(col + stride, col[stride], -1, negative);
  }
}

// A block of one sample that is significant already finds nothing to code
// in a significance or cleanup pass, which then changes no state.
inline bool t1_lone_sample_settled(const t1_coder *t1, int type) {
  return t1->w == 1 && t1->h == 1 && type != T1_PASS_REF &&
         (t1->flags[t1->flags_stride + 1] & t1_sig_bit(0, T1_HERE)) != 0;
}

// The sign-context index of row j from the stripe column's word and the
// words west and east of it, seen through the neighbourhood mask.
[[gnu::always_inline]] inline int t1_sign_index(uint32_t word, const uint32_t *col, int j, uint32_t mask) {
  const uint32_t nb = t1_neighbourhood(word, j) & mask;
  const uint32_t north_south_neg = (word >> (T1_NEG_SHIFT - 1 + j)) & 5;
  const uint32_t east_neg = (col[1] >> (T1_NEG_SHIFT + j)) & 1;
  const uint32_t west_neg = (col[-1] >> (T1_NEG_SHIFT + j)) & 1;
  return static_cast<int>(((nb >> 1) & T1_SC_SIG_N) | ((nb >> 4) & T1_SC_SIG_E) | ((nb >> 5) & T1_SC_SIG_S) |
                          (nb & T1_SC_SIG_W) | (north_south_neg << 4) | (east_neg << 5) | (west_neg << 7));
}

// A significance or refinement pass below the first four coded bit-planes is
// coded as plain bits in the bypass mode; planes counts every coded plane.
inline bool t1_is_bypass_pass(int mode, int plane, int planes, int type) {
  return (mode & TKW_MODE_BYPASS) != 0 && plane < planes - 4 && type != T1_PASS_CLEANUP;
}

// Whether a pass ends its codeword before the code-block's end.
inline bool t1_pass_ends_codeword(int mode, int plane, int planes, int type) {
  if ((mode & TKW_MODE_RESTART) != 0) return !(type == T1_PASS_CLEANUP && plane == 0);
  if ((mode & TKW_MODE_BYPASS) == 0) return false;
  if (plane < planes - 4) return type != T1_PASS_SIG;
  return plane == planes - 4 && type == T1_PASS_CLEANUP;
}

// The first pass is the cleanup pass of the top plane; passes then follow
// significance, refinement, cleanup within each plane.
inline void t1_next_pass(int *type, int *plane) {
  if (*type == T1_PASS_CLEANUP) {
    *type = T1_PASS_SIG;
    --*plane;
  } else {
    ++*type;
  }
}

// ---------------------------------------------------------------- tile walk

// The coders of a pool, one slot for each thread that may run code-block tasks.
struct t1_coder_shelf {
  int32_t count;
  t1_coder **coders;
};

// One coder for each thread that may run code-block tasks, each made on the
// thread's first block and sized by the blocks it codes. The coders come
// from the codestream coder's shelf when it holds some for the same number
// of threads, and go back to it afterwards, so that the next tile codes with
// them again.
class t1_coder_pool {
 public:
  explicit t1_coder_pool(tkw_codec *codec);
  ~t1_coder_pool();
  t1_coder_pool(const t1_coder_pool &) = delete;
  t1_coder_pool &operator=(const t1_coder_pool &) = delete;

  // The calling thread's coder, or null when it could not be made.
  t1_coder *of_this_thread();

 private:
  tkw_codec *codec_;
  t1_coder_shelf *shelf_;
};

// The first failure of a run of code-block tasks in coding order: blocks are
// numbered as the tile walk meets them, and a failing block is kept when no
// earlier block has failed, so that the outcome is the one a single thread
// would meet first, whatever the order the tasks ran in.
class t1_first_failure {
 public:
  // Whether block number `index` still needs coding: no earlier block failed.
  bool still_needed(int64_t index) const { return index < index_.load(std::memory_order_relaxed); }
  void record(int64_t index, int outcome) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (index >= index_.load(std::memory_order_relaxed)) return;
    index_.store(index, std::memory_order_relaxed);
    outcome_ = outcome;
  }
  // 1 when no block failed, else the first failing block's outcome.
  int outcome() const { return outcome_; }

 private:
  std::mutex lock_;
  std::atomic<int64_t> index_{INT64_MAX};
  int outcome_ = 1;
};

// Calls code(block number, resolution number, band, precinct, code-block
// number) for every code-block of the tile-component in coding order, blocks
// numbered from first. Gives the number after the last block.
template <class Code>
int64_t t1_walk_code_blocks(tcd_tilec *tilec, int64_t first, Code code) {
  int64_t index = first;
  tcd_for_each_precinct(tilec, [&](int r, tcd_band *band, tcd_prec *prec) {
    for (int k = 0; k < prec->cw * prec->ch; ++k, ++index) code(index, r, band, prec, k);
    return 1;
  });
  return index;
}

// Whether the code-blocks of the tile-component are worth spreading over
// the threads as tasks: it has cells enough.
inline bool t1_blocks_spread(const tcd_tilec &tilec) { return tcd_cell_count(tilec) >= CELLS_WORTH_THREADS; }

// The same, each block a task of group; a tile-component of few cells is
// coded at once on the calling thread.
template <class Code>
int64_t t1_start_code_blocks(tbb::task_group &group, tcd_tilec *tilec, int64_t first, Code code) {
  const bool spread = t1_blocks_spread(*tilec);
  return t1_walk_code_blocks(tilec, first, [&](int64_t index, int r, tcd_band *band, tcd_prec *prec, int k) {
    if (spread) {
      group.run([code, index, r, band, prec, k] { code(index, r, band, prec, k); });
    } else {
      code(index, r, band, prec, k);
    }
  });
}

// Whether any of the count tile-components has cells enough to spread its blocks.
inline bool t1_any_component_spread(const tcd_tilec *tilecs, int count) {
  for (int c = 0; c < count; ++c)
    if (t1_blocks_spread(tilecs[c])) return true;
  return false;
}

// Calls code(coder, component number, resolution number, band, precinct,
// code-block number) for every code-block of the count tile-components, one
// task each, all in one task group so that no component waits for the one
// before it. code returns 1, or its failure; the result is 1, 0 when a coder
// could not be made, or the failure of the first failing block in coding
// order, the components one after the other (blocks after a failure may be
// skipped). When no component is worth spreading (a grid of small tiles), the
// blocks are coded on the calling thread without a task group to set up and
// wait for.
template <class Code>
int t1_for_each_code_block_of_components(tcd_tilec *tilecs, int count, t1_coder_pool &pool, Code code) {
  t1_first_failure failure;
  auto code_one = [&](int64_t index, int c, int r, tcd_band *band, tcd_prec *prec, int k) {
    if (failure.still_needed(index)) {
      t1_coder *t1 = pool.of_this_thread();
      const int outcome = t1 != nullptr ? code(t1, c, r, band, prec, k) : 0;
      if (outcome != 1) failure.record(index, outcome);
    }
  };
  auto walk_components = [&](auto walk) {
    int64_t index = 0;
    for (int c = 0; c < count; ++c)
      index = walk(&tilecs[c], index, [&code_one, c](int64_t i, int r, tcd_band *band, tcd_prec *prec, int k) {
        code_one(i, c, r, band, prec, k);
      });
  };
  if (!t1_any_component_spread(tilecs, count)) {
    walk_components([](tcd_tilec *tilec, int64_t first, auto code_block) {
      return t1_walk_code_blocks(tilec, first, code_block);
    });
    return failure.outcome();
  }
  tbb::task_group group;
  walk_components([&group](tcd_tilec *tilec, int64_t first, auto code_block) {
    return t1_start_code_blocks(group, tilec, first, code_block);
  });
  group.wait();
  return failure.outcome();
}

// The same for the code-blocks of one tile-component: code(coder,
// resolution number, band, precinct, code-block number).
template <class Code>
int t1_for_each_code_block_in_parallel(tcd_tilec *tilec, t1_coder_pool &pool, Code code) {
  return t1_for_each_code_block_of_components(
      tilec, 1, pool, [&code](t1_coder *t1, int, int r, tcd_band *band, tcd_prec *prec, int k) {
        return code(t1, r, band, prec, k);
      });
}

// The cell of a code-block's first coefficient in the in-place layout of the
// wavelet transform: high-pass bands lie behind the resolution below.
inline int32_t *t1_code_block_cells(tcd_tilec *tilec, int r, const tcd_band *band, int32_t x0, int32_t y0) {
  int64_t x = x0 - band->x0;
  int64_t y = y0 - band->y0;
  if (r > 0) {
    const tcd_res *below = &tilec->resolutions[r - 1];
    if (band->orient & 1) x += below->x1 - below->x0;
    if (band->orient & 2) y += below->y1 - below->y0;
  }
  return tilec->data + y * (tilec->x1 - tilec->x0) + x;
}

// The encoder codes samples in sign-magnitude form: the magnitude in the low
// 31 bits, the sign in the top bit.
constexpr uint32_t T1_SIGN_BIT = 0x80000000u;

// The sign-magnitude form of a sample above -2^31.
[[gnu::always_inline]] inline int32_t t1_sign_magnitude(int32_t sample) {
  const uint32_t sign = static_cast<uint32_t>(sample >> 31);
  const uint32_t magnitude = (static_cast<uint32_t>(sample) ^ sign) - sign;
  return static_cast<int32_t>(magnitude | (sign & T1_SIGN_BIT));
}

// Bit p + 6 (plane p's) of each of the four sign-magnitude samples of a
// stripe column held together, row j's in bit j.
inline int t1_column_plane_bits_plain(const int32_t *column, int plane) {
  int bits = 0;
  for (int j = 0; j < 4; ++j) bits |= static_cast<int>((static_cast<uint32_t>(column[j]) >> (plane + 6)) & 1) << j;
  return bits;
}

// The same from one vector: the plane's bit moved to each lane's top.
[[gnu::always_inline]] inline int t1_column_plane_bits(const int32_t *column, int plane) {
#if defined(__SSE2__)
  const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i *>(column));
  const __m128i on_top = _mm_sll_epi32(samples, _mm_cvtsi32_si128(25 - plane));
  return _mm_movemask_ps(_mm_castsi128_ps(on_top));
#else
  return t1_column_plane_bits_plain(column, plane);
#endif
}

// The bit-planes coded for sign-magnitude samples ORed together: those above
// the 6 fractional bits.
inline int t1_planes_of(uint32_t samples) {
  const uint32_t magnitudes = samples & ~T1_SIGN_BIT;
  return magnitudes == 0 ? 0 : 31 - __builtin_clz(magnitudes) - 5;
}

// Code-block coding on the samples already in t1->data row by row, which it
// leaves in sign-magnitude form by stripe column. weight is the band's step size times its component and
// wavelet norms; every pass records its own distortion reduction and the
// block's running total. 1, or 0 when the coded data found no room.
int t1_encode_code_block(t1_coder *t1, tcd_cblk_enc *cblk, int orient, double weight, int mode);
// The same on samples already in sign-magnitude form by stripe column, which
// ORed together give `samples`.
int t1_encode_sign_magnitude(t1_coder *t1, tcd_cblk_enc *cblk, uint32_t samples, int orient, double weight,
                             int mode);
// The same, coding into the coder's own buffers and then copying its coded
// bytes (after two zero bytes) and a record for each pass coded (at least
// one) into the block's buffers when they hold them, else into new ones of
// exactly that size in their place; 1, or 0 when memory ran out.
int t1_encode_code_block_compact(t1_coder *t1, tcd_cblk_enc *cblk, uint32_t samples, int orient, double weight,
                                 int mode);
// Decodes the passes of the code-block's segments into t1->data (one
// fractional bit), row by row; 1, 0 when the buffers could not be allocated,
// or T1_PLANES_BEYOND_REACH when its bit-planes lie deeper than a decoded
// sample can hold.
int t1_decode_code_block(t1_coder *t1, tcd_cblk_dec *cblk, int orient, int roi_shift, int mode);
// Stores the decoded samples of the block, held in t1->data by stripe
// column, into its cells, rows `row` cells apart: magnitudes of at least
// 2^roi_shift moved down by the shift, then halved towards zero (reversible)
// or scaled by the step into float bits. Rows on 16-byte boundaries in whole
// groups of four, without a shift to undo, are streamed past the caches.
void t1_store_code_block(const t1_coder *t1, int32_t *cells, int32_t row, bool reversible, int roi_shift,
                         float stepsize);
// The same one cell at a time: the reference for the streamed store.
void t1_store_code_block_plain(const t1_coder *t1, int32_t *cells, int32_t row, bool reversible, int roi_shift,
                               float stepsize);

#endif
