// Tier-1 over a whole tile for encoding: quantises each code-block's
// coefficients from the tile-component's cells and codes it, weighing its
// passes with the band's step size and norms.
#include <cmath>

#include "dwt.h"
#include "mct.h"
#include "t1_private.h"

namespace {

// Largest magnitude tier-1 codes: 25 bit-planes above the 6 fractional bits.
constexpr int64_t T1_LARGEST_MAGNITUDE = INT32_MAX;

int32_t t1_clamp_magnitude(int64_t value) {
  if (value > T1_LARGEST_MAGNITUDE) return static_cast<int32_t>(T1_LARGEST_MAGNITUDE);
  if (value < -T1_LARGEST_MAGNITUDE) return static_cast<int32_t>(-T1_LARGEST_MAGNITUDE);
  return static_cast<int32_t>(value);
}

// 2^26 over the step size in 13 fractional bits; a step below 1/8192 counts as 1/8192.
int64_t t1_inverse_step(float stepsize) {
  const int32_t scaled = static_cast<int32_t>(std::floor(static_cast<double>(stepsize) * 8192.0));
  return 67108864 / (scaled < 1 ? 1 : scaled);
}

// The sign-magnitude sample of a reversible cell: the cell times 64, its
// magnitude held to the largest; in 32-bit steps, which vectorise.
uint32_t t1_reversible_sample(int32_t cell) {
  const uint32_t negative = static_cast<uint32_t>(cell >> 31);
  const uint32_t magnitude = (static_cast<uint32_t>(cell) ^ negative) - negative;
  const uint32_t scaled = (magnitude < (1u << 25) ? magnitude : 1u << 25) << 6;
  return (negative & T1_SIGN_BIT) | (scaled - (scaled >> 31));
}

uint32_t t1_irreversible_sample(int32_t cell, int64_t inverse) {
  const int64_t product = cell * inverse;
  return static_cast<uint32_t>(t1_sign_magnitude(t1_clamp_magnitude(((product + (product & 4096)) >> 13) >> 5)));
}

// Rows of cells asked for ahead of the one being loaded: the cells of a
// block lie a tile-component row apart, each row in a few cache lines.
constexpr int T1_ROWS_AHEAD = 4;
constexpr int T1_CELLS_PER_LINE = 16;

void t1_prefetch_row(const int32_t *cells, int32_t w) {
  for (int32_t i = 0; i < w; i += T1_CELLS_PER_LINE) __builtin_prefetch(cells + i);
}

// Loads the code-block's cells through quantise(cell), row by row, as
// sign-magnitude samples; gives them all ORed together. The block's size is
// held in locals, as the stores could otherwise reach the coder record.
template <class Quantise>
uint32_t t1_load_samples(t1_coder *t1, const int32_t *cells, int32_t row, Quantise quantise) {
  const int32_t w = t1->w;
  const int32_t h = t1->h;
  int32_t *data = t1->data;
  uint32_t samples = 0;
  for (int j = 0; j < T1_ROWS_AHEAD && j < h; ++j) t1_prefetch_row(cells + static_cast<int64_t>(j) * row, w);
  for (int j = 0; j < h; ++j) {
    if (j + T1_ROWS_AHEAD < h) t1_prefetch_row(cells + static_cast<int64_t>(j + T1_ROWS_AHEAD) * row, w);
    const int32_t *in = cells + static_cast<int64_t>(j) * row;
    int32_t *out = data + static_cast<int64_t>(j) * w;
    for (int i = 0; i < w; ++i) {
      const uint32_t sample = quantise(in[i]);
      out[i] = static_cast<int32_t>(sample);
      samples |= sample;
    }
  }
  return samples;
}

// Quantises with 6 fractional bits: reversible cells are integers; the others
// carry 11 fractional bits and are multiplied by the inverse step.
uint32_t t1_load_code_block(t1_coder *t1, const int32_t *cells, int32_t row, bool reversible, int64_t inverse) {
  if (reversible) return t1_load_samples(t1, cells, row, t1_reversible_sample);
  return t1_load_samples(t1, cells, row, [inverse](int32_t cell) { return t1_irreversible_sample(cell, inverse); });
}

double t1_band_weight(const j2k_tile_coding_params *tcp, const tcd_tile *tile, int compno, int level,
                      const tcd_band *band, bool reversible) {
  double component = 1.0;
  if (tcp->use_mct && tile->numcomps == 3) component = reversible ? mct_rct_norm(compno) : mct_ict_norm(compno);
  const double wavelet = reversible ? dwt_band_norm_53(level, band->orient) : dwt_band_norm_97(level, band->orient);
  return component * wavelet * static_cast<double>(band->stepsize);
}

// Quantises and codes one code-block of tile-component compno at resolution r.
int t1_encode_block(t1_coder *t1, tcd_tile *tile, const j2k_tile_coding_params *tcp, int compno, int r,
                    tcd_band *band, tcd_cblk_enc *cblk) {
  tcd_tilec *tilec = &tile->comps[compno];
  const j2k_comp_coding_params *tccp = &tcp->comp_params[compno];
  const bool reversible = tccp->reversible != 0;
  const int level = tilec->numresolutions - 1 - r;
  if (!t1_prepare_encode_buffers(t1, cblk->x1 - cblk->x0, cblk->y1 - cblk->y0)) return 0;
  const uint32_t samples =
      t1_load_code_block(t1, t1_code_block_cells(tilec, r, band, cblk->x0, cblk->y0), tilec->x1 - tilec->x0,
                         reversible, t1_inverse_step(band->stepsize));
  const double weight = t1_band_weight(tcp, tile, compno, level, band, reversible);
  return t1_encode_code_block_compact(t1, cblk, samples, band->orient, weight, tccp->mode_switches);
}

}  // namespace

int t1_encode_tile_component(tkw_codec *codec, tcd_tile *tile, j2k_tile_coding_params *tcp, int compno) {
  t1_coder_pool pool(codec);
  return t1_for_each_code_block_in_parallel(
      &tile->comps[compno], pool, [&](t1_coder *t1, int r, tcd_band *band, tcd_prec *prec, int k) {
        return t1_encode_block(t1, tile, tcp, compno, r, band, &prec->cblks.enc[k]);
      });
}

int t1_encode_tile(tkw_codec *codec, tcd_tile *tile, j2k_tile_coding_params *tcp) {
  t1_coder_pool pool(codec);
  return t1_for_each_code_block_of_components(
      tile->comps, tile->numcomps, pool,
      [&](t1_coder *t1, int compno, int r, tcd_band *band, tcd_prec *prec, int k) {
        return t1_encode_block(t1, tile, tcp, compno, r, band, &prec->cblks.enc[k]);
      },
      [tile](int compno) {
        qrlmem_free(tile->comps[compno].data);
        tile->comps[compno].data = nullptr;
      });
}

void t1_sum_tile_distortion(tcd_tile *tile) {
  tile->disto = 0.0;
  for (int c = 0; c < tile->numcomps; ++c) {
    t1_for_each_precinct(&tile->comps[c], [tile](int, tcd_band *, tcd_prec *prec) {
      for (int k = 0; k < prec->cw * prec->ch; ++k) {
        const tcd_cblk_enc &cblk = prec->cblks.enc[k];
        for (int n = 0; n < cblk.passes_coded; ++n) tile->disto += cblk.passes[n].reduction;
      }
      return 1;
    });
  }
}
