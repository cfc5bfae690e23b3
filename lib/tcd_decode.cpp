// Tile decoding: tier-2 reading, tier-1 decoding, inverse wavelet and
// component transforms, and the write of the tile into the image planes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "dwt.h"
#include "event.h"
#include "mct.h"
#include "t1.h"
#include "t2.h"
#include "tarnwick.h"
#include "threads.h"
#include "tcd.h"
#include "tcd_samples.h"
#include "timer.h"

namespace {

// Decoded cells carry room for this many bytes beyond the tile-component.
constexpr int32_t CELL_BUFFER_SLACK = 12;
// Rows of samples stored by one task.
constexpr int64_t kRowsPerTask = 8;
// Cells given the component transform by one task.
constexpr int64_t kCellsPerTask = 16384;
// Cells transformed and then stored at once, three pieces' worth staying in
// the first-level cache.
constexpr int kCellsPerPiece = 1024;

int32_t ceildiv2(int32_t a, int32_t n) {
  return static_cast<int32_t>((static_cast<int64_t>(a) + (int64_t{1} << n) - 1) >> n);
}

int64_t area_of(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  if (x1 <= x0 || y1 <= y0) return 0;
  return (x1 - x0) * (y1 - y0);
}

// A float strictly inside the int32 range rounded to the nearest integer in
// the current rounding mode, as nearbyint does; the processor's conversion
// does it in one instruction where there is one.
int32_t round_in_range(float value) {
#if defined(__SSE__)
  return _mm_cvtss_si32(_mm_set_ss(value));
#else
  return static_cast<int32_t>(std::nearbyint(value));
#endif
}

void release_cell_buffers(tcd_tile *tile) {
  for (int c = 0; c < tile->numcomps; ++c) {
    qrlmem_free(tile->comps[c].data);
    tile->comps[c].data = nullptr;
  }
}

// Precinct exponent of resolution r of a component: the given one, or 15
// when the component has no precinct sizes.
int32_t precinct_exp(const j2k_comp_coding_params &tccp, const int32_t *exps, int r) {
  return (tccp.coding_style & TKW_CSTY_PRECINCTS) ? exps[r] : 15;
}

// Fills the tile's row of the codestream index and gives it room for one
// packet row per layer and precinct of the tile.
bool fill_index_row(tcd_coder *tcd, tkw_codestream_info *info) {
  const tcd_tile *tile = tcd->tile;
  int64_t precincts = 0;
  for (int c = 0; c < tile->numcomps; ++c) {
    const tcd_tilec &tilec = tile->comps[c];
    const j2k_comp_coding_params &tccp = tcd->tcp->comp_params[c];
    for (int r = 0; r < tilec.numresolutions && r < TKW_MAX_RESOLUTIONS; ++r) {
      const tcd_res &res = tilec.resolutions[r];
      precincts += static_cast<int64_t>(res.pw) * res.ph;
      if (c >= info->numcomps) continue;
      j2k_index_resolution(info, tcd->tileno, r, res.pw, res.ph, precinct_exp(tccp, tccp.precinct_width_exp, r),
                           precinct_exp(tccp, tccp.precinct_height_exp, r));
    }
  }
  // Tier-2 records a row for every packet of the tile's own layer count.
  return j2k_index_reserve_packets(info, tcd->tileno, static_cast<int64_t>(tcd->tcp->num_layers) * precincts);
}

// The packet of layer l of a precinct follows its packets of layers 0 to
// l - 1 in every progression, and a packet takes at least one byte of tile
// data or packed headers: layers beyond the bytes at hand cannot hold data
// and are not iterated, whatever count the header claims.
void bound_layers_by_data(tcd_coder *tcd, int len) {
  const int64_t bytes = static_cast<int64_t>(len) + tcd->tcp->ppt_remaining + tcd->cp->ppm_remaining;
  if (tcd->tcp->num_layers > bytes) tcd->tcp->num_layers = bytes < 1 ? 1 : static_cast<int32_t>(bytes);
}

// Tier-2: 1 when every packet was read, 0 when the data ended early or failed.
int read_packets(tcd_coder *tcd, uint8_t *src, int len, tkw_codestream_info *info) {
  t2_coder *t2 = t2_create(tcd->codec, tcd->image, tcd->cp);
  if (t2 == nullptr) {
    event_message(tcd->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  const int read = t2_read_packets(t2, src, len, tcd->tileno, tcd->tile, info);
  t2_destroy(t2);
  if (read == TCD_PACKETS_DO_NOT_FIT) {
    event_message(tcd->codec, TKW_EVENT_ERROR, "tcd_decode: incomplete bistream\n");
    return 0;
  }
  return 1;
}

// Zeroed cell buffers for the components in order, up to the first that is
// too large or finds no memory; the number of components given one.
int allocate_cell_buffers(tcd_tile *tile) {
  int c = 0;
  for (; c < tile->numcomps; ++c) {
    tcd_tilec &tilec = tile->comps[c];
    const int64_t cells = tcd_cell_count(tilec);
    if (cells > TCD_MAX_CELLS) break;
    tilec.data = static_cast<int32_t *>(qrlmem_calloc(static_cast<int32_t>(cells * 4 + CELL_BUFFER_SLACK), 1));
    if (tilec.data == nullptr) break;
  }
  return c;
}

// Tier-1 into zeroed cell buffers, so that code-blocks without data stay 0.
int decode_code_blocks(tcd_coder *tcd) {
  const double start = timer_seconds();
  // The components before one without a buffer are still decoded, so that a
  // failure among them is the one reported, as coding order meets it first.
  const int ready = allocate_cell_buffers(tcd->tile);
  int decoded = t1_decode_tile(tcd->codec, tcd->tile, tcd->tcp, ready);
  if (decoded == 1 && ready < tcd->tile->numcomps) decoded = 0;
  if (decoded == T1_PLANES_BEYOND_REACH) {
    event_message(tcd->codec, TKW_EVENT_ERROR,
                  "Tile %d: a code-block has more bit-planes, with its region-of-interest shift, than the decoder can "
                  "hold\n",
                  tcd->tileno);
    return 0;
  }
  if (decoded != 1) {
    event_message(tcd->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  event_message(tcd->codec, TKW_EVENT_INFO, "- tiers-1 took %s s\n", event_fixed_six(timer_seconds() - start).text);
  return 1;
}

// Inverse wavelet of every component up to the tile's own resolution level
// for the requested reduction; packets that never arrived count as zero.
// The components are checked in order first, then transformed side by side
// so that their small levels overlap.
int inverse_wavelets(tcd_coder *tcd) {
  const double start = timer_seconds();
  const int32_t reduce = tcd->cp->reduce;
  for (int c = 0; c < tcd->tile->numcomps; ++c) {
    tcd_tilec &tilec = tcd->tile->comps[c];
    if (reduce < 0 || reduce >= tilec.numresolutions) {
      event_message(tcd->codec, TKW_EVENT_ERROR,
                    "Error decoding tile. The number of resolutions to remove [%d+1] is higher than the number  of "
                    "resolutions in the original codestream [%d]\nModify the cp_reduce parameter.\n",
                    reduce, tilec.numresolutions);
      return 0;
    }
    tilec.resolutions_decoded = tilec.numresolutions - reduce - 1;
    tcd->image->components[c].resolutions_decoded = tilec.resolutions_decoded;
  }
  std::atomic<bool> transformed{true};
  threads_for_each_of_cells(tcd_tile_cell_count(*tcd->tile), 0, tcd->tile->numcomps, 1, [&](int64_t c) {
    tcd_tilec &tilec = tcd->tile->comps[c];
    const int levels = tilec.resolutions_decoded + 1;
    if (!(tcd->tcp->comp_params[c].reversible == 1 ? dwt_inverse_53(&tilec, levels) : dwt_inverse_97(&tilec, levels)))
      transformed = false;
  });
  if (!transformed) {
    event_message(tcd->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  event_message(tcd->codec, TKW_EVENT_INFO, "- dwt took %s s\n", event_fixed_six(timer_seconds() - start).text);
  return 1;
}

// Whether the tile's component transform applies to its cells: it needs three
// components of one size, else it is skipped with a warning.
bool component_transform_applies(tcd_coder *tcd) {
  const tcd_tile *tile = tcd->tile;
  if (tcd->tcp->use_mct == 0) return false;
  if (tile->numcomps < 3) {
    event_message(tcd->codec, TKW_EVENT_WARNING,
                  "Number of components (%d) is inconsistent with a MCT. Skip the MCT step.\n", tile->numcomps);
    return false;
  }
  const int64_t n = tcd_cell_count(tile->comps[0]);
  if (tcd_cell_count(tile->comps[1]) != n || tcd_cell_count(tile->comps[2]) != n) {
    event_message(tcd->codec, TKW_EVENT_WARNING,
                  "Components of unequal size are inconsistent with a MCT. Skip the MCT step.\n");
    return false;
  }
  return true;
}

// The inverse transform of cells first to first + count - 1 of the first
// three components, floats for the irreversible one.
void transform_cells(const tcd_coder *tcd, int64_t first, int count) {
  int32_t *c0 = tcd->tile->comps[0].data, *c1 = tcd->tile->comps[1].data, *c2 = tcd->tile->comps[2].data;
  if (tcd->tcp->comp_params[0].reversible == 1) {
    mct_inverse_rct(c0 + first, c1 + first, c2 + first, count);
  } else {
    mct_inverse_ict(reinterpret_cast<float *>(c0 + first), reinterpret_cast<float *>(c1 + first),
                    reinterpret_cast<float *>(c2 + first), count);
  }
}

// Runs body(first, count) over the first three components' cells, a task of
// kCellsPerTask at a time.
template <typename Body>
void for_each_transform_task(const tcd_coder *tcd, const Body &body) {
  const int64_t n = tcd_cell_count(tcd->tile->comps[0]);
  threads_for_each_of_cells(3 * n, 0, (n + kCellsPerTask - 1) / kCellsPerTask, 1, [&](int64_t k) {
    const int64_t first = k * kCellsPerTask;
    body(first, static_cast<int>(std::min(kCellsPerTask, n - first)));
  });
}

void inverse_component_transform(const tcd_coder *tcd) {
  for_each_transform_task(tcd, [&](int64_t first, int count) { transform_cells(tcd, first, count); });
}

// The sample range of a component, held to what an int32 sample can carry.
struct sample_range {
  int64_t adjust, low, high;
};

sample_range range_of(const tkw_image_comp &comp) {
  const int32_t precision = comp.precision < 1 ? 1 : (comp.precision > 32 ? 32 : comp.precision);
  const int64_t half = int64_t{1} << (precision - 1);
  sample_range range = comp.is_signed ? sample_range{0, -half, half - 1} : sample_range{half, 0, 2 * half - 1};
  if (range.low < INT32_MIN) range.low = INT32_MIN;
  if (range.high > INT32_MAX) range.high = INT32_MAX;
  return range;
}

int allocate_plane(tkw_image_comp &comp) {
  if (comp.samples != nullptr) return 1;
  const int64_t count = area_of(0, 0, comp.width, comp.height);
  if (count == 0 || count > TCD_MAX_CELLS) return 0;
  comp.samples = static_cast<int32_t *>(qrlmem_calloc(static_cast<int32_t>(count), sizeof(int32_t)));
  return comp.samples != nullptr;
}

cell_bounds bounds_of(const sample_range &range) {
  const int64_t low = range.low - range.adjust, high = range.high - range.adjust;
  return {static_cast<int32_t>(low < INT32_MIN ? INT32_MIN : low),
          static_cast<int32_t>(high > INT32_MAX ? INT32_MAX : high), static_cast<uint32_t>(range.adjust)};
}

int32_t sample_of(int32_t cell, const cell_bounds &b) {
  const int32_t clamped = cell < b.low ? b.low : (cell > b.high ? b.high : cell);
  return static_cast<int32_t>(static_cast<uint32_t>(clamped) + b.adjust);
}

}  // namespace

cell_bounds tcd_cell_bounds(const tkw_image_comp &comp) { return bounds_of(range_of(comp)); }

// The loops that store a row of cells are compiled for the baseline
// processor and for AVX2, the widest the processor runs chosen when first
// called; both give the same samples.
#define TARNWICK_STORE_VARIANTS __attribute__((target_clones("avx2", "default")))

TARNWICK_STORE_VARIANTS void tcd_store_integer_cells(const int32_t *cells, int32_t *samples, int64_t count,
                                                     cell_bounds bounds) {
  for (int64_t i = 0; i < count; ++i) samples[i] = sample_of(cells[i], bounds);
}

// While both bounds are floats exactly (within 2^24 of 0), clamping the
// float first and rounding it then gives the same integer, rounding being
// monotone and leaving integers as they are; a NaN counts as 0, which lies in
// the range. Wider ranges take tcd_round_float sample by sample.
TARNWICK_STORE_VARIANTS void tcd_store_float_cells(const float *cells, int32_t *samples, int64_t count,
                                                   cell_bounds bounds) {
  constexpr int32_t kExactFloats = 1 << 24;
  if (bounds.low < -kExactFloats || bounds.high > kExactFloats) {
    for (int64_t i = 0; i < count; ++i) samples[i] = sample_of(tcd_round_float(cells[i]), bounds);
    return;
  }
  const auto low = static_cast<float>(bounds.low), high = static_cast<float>(bounds.high);
  for (int64_t i = 0; i < count; ++i) {
    float value = cells[i] == cells[i] ? cells[i] : 0.0f;
    value = value < low ? low : (value > high ? high : value);
    const auto rounded = static_cast<uint32_t>(static_cast<int32_t>(std::nearbyint(value)));
    samples[i] = static_cast<int32_t>(rounded + bounds.adjust);
  }
}

namespace {

// Stores count cells as samples: integers, or floats when irreversible.
void store_cells(const int32_t *cells, int32_t *samples, int64_t count, int reversible, const cell_bounds &bounds) {
  if (reversible == 1) {
    tcd_store_integer_cells(cells, samples, count, bounds);
  } else {
    tcd_store_float_cells(reinterpret_cast<const float *>(cells), samples, count, bounds);
  }
}

// Writes the reconstructed resolution of one tile-component into its image
// plane, shifted back to the sample range and clamped to it; positions
// outside the plane are never written. Irreversible cells are floats.
void store_component(const tcd_tilec &tilec, int reversible, tkw_image_comp &comp) {
  const tcd_res &res = tilec.resolutions[tilec.resolutions_decoded];
  const cell_bounds bounds = tcd_cell_bounds(comp);
  const int64_t ox = ceildiv2(comp.x0, comp.reduce_factor), oy = ceildiv2(comp.y0, comp.reduce_factor);
  const int64_t stride = tilec.x1 - tilec.x0;
  const int64_t x_begin = res.x0 > ox ? res.x0 : ox, x_end = res.x1 < ox + comp.width ? res.x1 : ox + comp.width;
  const int64_t y_begin = res.y0 > oy ? res.y0 : oy, y_end = res.y1 < oy + comp.height ? res.y1 : oy + comp.height;
  if (x_end <= x_begin) return;
  threads_for_each_of_cells(tcd_cell_count(tilec), y_begin, y_end, kRowsPerTask, [&](int64_t y) {
    const int32_t *cells = tilec.data + (y - res.y0) * stride + (x_begin - res.x0);
    int32_t *samples = comp.samples + (y - oy) * comp.width + (x_begin - ox);
    store_cells(cells, samples, x_end - x_begin, reversible, bounds);
  });
}

// Whether the reconstructed cells lie exactly as the component's plane
// would hold them: one tile covering the whole plane at the resolution
// decoded, rows as long as the plane's, and no plane made yet.
bool cells_make_plane(const tcd_tilec &tilec, const tkw_image_comp &comp) {
  const tcd_res &res = tilec.resolutions[tilec.resolutions_decoded];
  return comp.samples == nullptr && res.x0 == ceildiv2(comp.x0, comp.reduce_factor) &&
         res.y0 == ceildiv2(comp.y0, comp.reduce_factor) && res.x1 - res.x0 == comp.width &&
         res.y1 - res.y0 == comp.height && tilec.x1 - tilec.x0 == comp.width;
}

// Each component's cells from first_component on are released as soon as
// they are stored, so that the cells and the planes are never all held at
// once. Cells that lie as the plane would become the plane, stored over in
// place: no copy, and no fresh memory for the kernel to clear.
int store_tile_samples(tcd_coder *tcd, int first_component) {
  for (int c = first_component; c < tcd->tile->numcomps; ++c) {
    tkw_image_comp &comp = tcd->image->components[c];
    tcd_tilec &tilec = tcd->tile->comps[c];
    const bool in_place = cells_make_plane(tilec, comp);
    if (in_place) {
      comp.samples = tilec.data;
    } else if (!allocate_plane(comp)) {
      event_message(tcd->codec, TKW_EVENT_ERROR, "Out of memory\n");
      return 0;
    }
    store_component(tilec, tcd->tcp->comp_params[c].reversible, comp);
    if (!in_place) qrlmem_free(tilec.data);
    tilec.data = nullptr;
  }
  return 1;
}

// Whether the first three components' cells all become their planes in
// place, every cell a sample: then each piece of cells can be transformed
// and stored at once.
bool transform_stores_in_place(const tcd_coder *tcd) {
  for (int c = 0; c < 3; ++c) {
    const tcd_tilec &tilec = tcd->tile->comps[c];
    const tkw_image_comp &comp = tcd->image->components[c];
    if (!cells_make_plane(tilec, comp) || tcd_cell_count(tilec) != int64_t{comp.width} * comp.height) return false;
  }
  return true;
}

// The component transform and the store of the first three components in
// one pass over their cells: each piece of kCellsPerPiece is stored while
// it is still in the cache from its transform. The cells become the planes.
void transform_and_store_in_place(tcd_coder *tcd) {
  tcd_tilec *comps = tcd->tile->comps;
  tkw_image_comp *planes = tcd->image->components;
  const cell_bounds bounds[3] = {tcd_cell_bounds(planes[0]), tcd_cell_bounds(planes[1]), tcd_cell_bounds(planes[2])};
  for_each_transform_task(tcd, [&](int64_t first, int count) {
    for (int done = 0; done < count; done += kCellsPerPiece) {
      const int piece = std::min(kCellsPerPiece, count - done);
      transform_cells(tcd, first + done, piece);
      for (int c = 0; c < 3; ++c) {
        int32_t *cells = comps[c].data + first + done;
        store_cells(cells, cells, piece, tcd->tcp->comp_params[c].reversible, bounds[c]);
      }
    }
  });
  for (int c = 0; c < 3; ++c) {
    planes[c].samples = comps[c].data;
    comps[c].data = nullptr;
  }
}

// The component transform, when the tile uses it, and the store of every
// component into its plane: 1 when all reached their planes.
int transform_and_store(tcd_coder *tcd) {
  const bool transform = component_transform_applies(tcd);
  if (transform && transform_stores_in_place(tcd)) {
    transform_and_store_in_place(tcd);
    return store_tile_samples(tcd, 3);
  }
  if (transform) inverse_component_transform(tcd);
  return store_tile_samples(tcd, 0);
}

// Everything after tier-2, each stage timed: 1 when the tile reached the image planes.
int reconstruct_tile(tcd_coder *tcd) {
  double start = stage_clock_now();
  if (!decode_code_blocks(tcd)) return 0;
  start = stage_clock_lap(tcd->clock, STAGE_TIER1, start);
  if (!inverse_wavelets(tcd)) return 0;
  start = stage_clock_lap(tcd->clock, STAGE_WAVELET, start);
  const int stored = transform_and_store(tcd);
  stage_clock_lap(tcd->clock, STAGE_COMPONENT_TRANSFORM, start);
  return stored;
}

}  // namespace

int tcd_decode(tcd_coder *tcd, uint8_t *src, int len, int tileno, tkw_codestream_info *cstr_info) {
  tcd->tileno = tileno;
  tcd->tcp = j2k_tile_params(tcd->cp, tileno);
  const double start = timer_seconds();
  event_message(tcd->codec, TKW_EVENT_INFO, "tile %d of %d\n", tileno + 1, tcd->cp->tw * tcd->cp->th);
  bound_layers_by_data(tcd, len);
  if (cstr_info != nullptr && !fill_index_row(tcd, cstr_info)) {
    event_message(tcd->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  const double tier2_start = stage_clock_now();
  const int complete = read_packets(tcd, src, len, cstr_info);
  stage_clock_lap(tcd->clock, STAGE_TIER2, tier2_start);
  const int reconstructed = reconstruct_tile(tcd);
  release_cell_buffers(tcd->tile);
  if (!reconstructed) return 0;
  event_message(tcd->codec, TKW_EVENT_INFO, "- tile decoded in %s s\n", event_fixed_six(timer_seconds() - start).text);
  return complete;
}

int32_t tcd_round_float(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return round_in_range(value);
}
