// Tier-1 internals shared by the code-block encoder and decoder: the coder
// record, the state flags, the context and distortion tables, the pass rules.
#ifndef TARNWICK_T1_PRIVATE_H
#define TARNWICK_T1_PRIVATE_H

#include <array>
#include <cstdint>

#include "mqc.h"
#include "raw.h"
#include "t1.h"

struct t1_coder {
  tkw_codec *codec;
  mq_coder *mq;
  raw_reader *raw;
  int32_t *data;    // w x h samples, row by row; magnitudes below 2^31
  uint16_t *flags;  // (w + 2) x (h + 2) state words with a border of one
  int32_t w, h;
  int32_t data_capacity;
  int32_t flags_capacity;
  int32_t flags_stride;
};

// ---------------------------------------------------------------- state flags

constexpr uint16_t T1_FLAG_SIG_NE = 0x0001;
constexpr uint16_t T1_FLAG_SIG_SE = 0x0002;
constexpr uint16_t T1_FLAG_SIG_SW = 0x0004;
constexpr uint16_t T1_FLAG_SIG_NW = 0x0008;
constexpr uint16_t T1_FLAG_SIG_N = 0x0010;
constexpr uint16_t T1_FLAG_SIG_E = 0x0020;
constexpr uint16_t T1_FLAG_SIG_S = 0x0040;
constexpr uint16_t T1_FLAG_SIG_W = 0x0080;
constexpr uint16_t T1_FLAG_NEG_N = 0x0100;
constexpr uint16_t T1_FLAG_NEG_E = 0x0200;
constexpr uint16_t T1_FLAG_NEG_S = 0x0400;
constexpr uint16_t T1_FLAG_NEG_W = 0x0800;
constexpr uint16_t T1_FLAG_SIG = 0x1000;
constexpr uint16_t T1_FLAG_REFINED = 0x2000;
constexpr uint16_t T1_FLAG_VISITED = 0x4000;
constexpr uint16_t T1_MASK_NEIGHBOURS = 0x00FF;
constexpr uint16_t T1_MASK_VSC = 0xFBB9;  // without the row below
constexpr uint16_t T1_MASK_ALL = 0xFFFF;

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

constexpr std::array<uint16_t, 8> t1_neighbour_masks = {0x0040, 0x0440, 0x0020, 0x0220, 0x0080, 0x0880, 0x0010, 0x0110};

namespace t1_tables {

constexpr int zero_coding_context(int orient, int flag) {
  int h = ((flag & T1_FLAG_SIG_E) != 0) + ((flag & T1_FLAG_SIG_W) != 0);
  int v = ((flag & T1_FLAG_SIG_N) != 0) + ((flag & T1_FLAG_SIG_S) != 0);
  const int d = ((flag & T1_FLAG_SIG_NE) != 0) + ((flag & T1_FLAG_SIG_SE) != 0) + ((flag & T1_FLAG_SIG_SW) != 0) +
                ((flag & T1_FLAG_SIG_NW) != 0);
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

// Index bits 0 to 3: N, E, S, W significant; bits 4 to 7: N, E, S, W negative.
constexpr int horizontal_sign(int index) { return sign_contribution(index, 0x02, 0x20, 0x08, 0x80); }
constexpr int vertical_sign(int index) { return sign_contribution(index, 0x01, 0x10, 0x04, 0x40); }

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

constexpr std::array<uint8_t, 1024> make_zero_coding() {
  std::array<uint8_t, 1024> table{};
  for (int i = 0; i < 1024; ++i) table[i] = static_cast<uint8_t>(zero_coding_context(i >> 8, i & 0xFF));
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

inline constexpr std::array<uint8_t, 1024> t1_zc_context_table = t1_tables::make_zero_coding();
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

int t1_prepare_buffers(t1_coder *t1, int w, int h);

// Records in the eight neighbours that the sample at flag became significant.
[[gnu::always_inline]] inline void t1_mark_significant(uint16_t *flag, int sign, int stride) {
  uint16_t *above = flag - stride;
  uint16_t *below = flag + stride;
  above[-1] |= T1_FLAG_SIG_SE;
  above[0] |= t1_neighbour_masks[0 + sign];
  above[1] |= T1_FLAG_SIG_SW;
  flag[-1] |= t1_neighbour_masks[2 + sign];
  flag[0] |= T1_FLAG_SIG;
  flag[1] |= t1_neighbour_masks[4 + sign];
  below[-1] |= T1_FLAG_SIG_NE;
  below[0] |= t1_neighbour_masks[6 + sign];
  below[1] |= T1_FLAG_SIG_NW;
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

// Calls visit(resolution number, band, precinct) for every precinct of the
// tile-component in coding order; stops with 0 when visit returns 0.
template <class Visit>
int t1_for_each_precinct(tcd_tilec *tilec, Visit visit) {
  for (int r = 0; r < tilec->numresolutions; ++r) {
    tcd_res *res = &tilec->resolutions[r];
    for (int b = 0; b < res->numbands; ++b) {
      tcd_band *band = &res->bands[b];
      for (int k = 0; k < res->pw * res->ph; ++k) {
        if (!visit(r, band, &band->precincts[k])) return 0;
      }
    }
  }
  return 1;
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

// Code-block coding on the samples already in t1->data. weight is the band's
// step size times its component and wavelet norms; the distortion reduction of
// every pass is also added to tile->disto. 1, or 0 when the coded data found
// no room.
int t1_encode_code_block(t1_coder *t1, tcd_cblk_enc *cblk, int orient, double weight, int mode, tcd_tile *tile);
// Decodes the passes of the code-block's segments into t1->data (one
// fractional bit); 1, or 0 when the buffers could not be allocated.
int t1_decode_code_block(t1_coder *t1, tcd_cblk_dec *cblk, int orient, int roi_shift, int mode);

#endif
