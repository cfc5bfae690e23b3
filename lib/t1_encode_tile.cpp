// Tier-1 over a whole tile for encoding: quantises each code-block's
// coefficients from the tile-component's cells and codes it, weighing its
// passes with the band's step size and norms.
#include <atomic>

#include "dwt.h"
#include "mct.h"
#include "t1_private.h"
#include "t1_quantise.h"

namespace {

// Rows of cells asked for ahead of the one being loaded: the cells of a
// block lie a tile-component row apart, each row in a few cache lines.
constexpr int T1_ROWS_AHEAD = 4;
constexpr int T1_CELLS_PER_LINE = 16;

void t1_prefetch_row(const int32_t *cells, int32_t w) {
  for (int32_t i = 0; i < w; i += T1_CELLS_PER_LINE) __builtin_prefetch(cells + i);
}

// Loads the code-block's cells row by row through quantise_row(cells,
// samples, count), which gives the row's samples ORed together, into the
// coder's samples by stripe column; gives them all ORed. The block's size is
// held in locals, as the stores could otherwise reach the coder record.
template <class QuantiseRow>
uint32_t t1_load_samples(t1_coder *t1, const int32_t *cells, int32_t row, QuantiseRow quantise_row) {
  const int32_t w = t1->w;
  const int32_t h = t1->h;
  for (int j = 0; j < T1_ROWS_AHEAD && j < h; ++j) t1_prefetch_row(cells + static_cast<int64_t>(j) * row, w);
  return t1_fill_by_column(t1->data, w, h, [=](int32_t j, int32_t x, int32_t count, int32_t *out) {
    if (x == 0 && j + T1_ROWS_AHEAD < h) t1_prefetch_row(cells + static_cast<int64_t>(j + T1_ROWS_AHEAD) * row, w);
    return quantise_row(cells + static_cast<int64_t>(j) * row + x, out, count);
  });
}

// Quantises with 6 fractional bits, in the widest variant the processor runs.
uint32_t t1_load_code_block(t1_coder *t1, const int32_t *cells, int32_t row, bool reversible, uint32_t inverse) {
  const t1_quantise_variant &variant = t1_fastest_quantise_variant();
  if (reversible) return t1_load_samples(t1, cells, row, variant.reversible_row);
  return t1_load_samples(t1, cells, row, [&variant, inverse](const int32_t *in, int32_t *out, int32_t count) {
    return variant.irreversible_row(in, out, count, inverse);
  });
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

namespace {

// The code-blocks of one tile-component under way as tasks, and whether any
// of them failed (the blocks after a failure are skipped).
struct component_run {
  tbb::task_group group;
  std::atomic<bool> failed{false};
  bool spread = false;  // the blocks were started as tasks, to be waited for
};

// Starts a task for each code-block of tile-component compno.
void start_component(component_run &run, t1_coder_pool &pool, tcd_tile *tile, j2k_tile_coding_params *tcp,
                     int compno) {
  run.failed = false;
  run.spread = t1_blocks_spread(tile->comps[compno]);
  t1_start_code_blocks(run.group, &tile->comps[compno], 0,
                       [&run, &pool, tile, tcp, compno](int64_t, int r, tcd_band *band, tcd_prec *prec, int k) {
                         if (run.failed.load(std::memory_order_relaxed)) return;
                         t1_coder *t1 = pool.of_this_thread();
                         if (t1 == nullptr || t1_encode_block(t1, tile, tcp, compno, r, band, &prec->cblks.enc[k]) != 1)
                           run.failed = true;
                       });
}

// Waits for the component's blocks; whether all were coded.
bool finish_component(component_run &run) {
  if (run.spread) run.group.wait();
  return !run.failed;
}

}  // namespace

int t1_encode_tile(tkw_codec *codec, tcd_tile *tile, j2k_tile_coding_params *tcp, int ahead,
                   t1_cell_maker &maker) {
  t1_coder_pool pool(codec);
  component_run runs[T1_MOST_COMPONENTS_AHEAD];
  ahead = ahead < 1 ? 1 : (ahead > T1_MOST_COMPONENTS_AHEAD ? T1_MOST_COMPONENTS_AHEAD : ahead);
  bool coded = true;
  for (int compno = 0; compno < tile->numcomps && coded; ++compno) {
    component_run &run = runs[compno % ahead];
    coded = finish_component(run) && maker.make_cells(compno);
    if (coded) start_component(run, pool, tile, tcp, compno);
  }
  for (component_run &run : runs) coded = finish_component(run) && coded;
  return coded ? 1 : 0;
}

void t1_sum_tile_distortion(tcd_tile *tile) {
  tile->disto = 0.0;
  for (int c = 0; c < tile->numcomps; ++c) {
    tcd_for_each_precinct(&tile->comps[c], [tile](int, tcd_band *, tcd_prec *prec) {
      for (int k = 0; k < prec->cw * prec->ch; ++k) {
        const tcd_cblk_enc &cblk = prec->cblks.enc[k];
        for (int n = 0; n < cblk.passes_coded; ++n) tile->disto += cblk.passes[n].reduction;
      }
      return 1;
    });
  }
}
