// Tile coder structures: the tree of tile-components, resolutions, bands,
// precincts and code-blocks, built from the image and the coding parameters.
#include "tcd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dwt.h"
#include "event.h"
#include "int_math.h"
#include "tarnwick.h"
#include "tgt.h"

namespace {

constexpr int kDefaultPrecinctExp = 15;
// Shifts of grid coordinates stay below this, so that 2^n fits in 64 bits with room.
constexpr int kMaxExponent = 31;

enum class TreeKind { encoder, decoder };

int64_t pow2(int n) { return int64_t{1} << n; }
int64_t ceildiv2(int64_t a, int n) { return (a + pow2(n) - 1) >> n; }
int64_t floor2(int64_t a, int n) { return a >> n; }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Allocates count zeroed records, or null when the count does not fit an allocation.
template <typename T>
T *allocate_records(int64_t count) {
  if (count <= 0 || count > INT32_MAX / static_cast<int64_t>(sizeof(T))) return nullptr;
  return static_cast<T *>(qrlmem_calloc(static_cast<int32_t>(count), sizeof(T)));
}

// ---------------------------------------------------------------- geometry

// The tile's area on the reference grid: its cell of the tile grid cut to the image.
void set_tile_area(tcd_tile *tile, const j2k_coding_params *cp, const tkw_image *image, int tileno) {
  const int64_t p = tileno % cp->tw, q = tileno / cp->tw;
  const int64_t tx0 = cp->tile_origin_x + p * cp->tile_width;
  const int64_t ty0 = cp->tile_origin_y + q * cp->tile_height;
  tile->x0 = static_cast<int32_t>(clamp64(tx0, image->x0, image->x1));
  tile->y0 = static_cast<int32_t>(clamp64(ty0, image->y0, image->y1));
  tile->x1 = static_cast<int32_t>(clamp64(tx0 + cp->tile_width, tile->x0, image->x1));
  tile->y1 = static_cast<int32_t>(clamp64(ty0 + cp->tile_height, tile->y0, image->y1));
  tile->numcomps = image->numcomps;
}

bool set_tilec_area(tcd_tilec *tilec, const tcd_tile *tile, const tkw_image_comp *comp) {
  if (comp->subsampling_x <= 0 || comp->subsampling_y <= 0) return false;
  tilec->x0 = static_cast<int32_t>(ceil_div(tile->x0, comp->subsampling_x));
  tilec->y0 = static_cast<int32_t>(ceil_div(tile->y0, comp->subsampling_y));
  tilec->x1 = static_cast<int32_t>(ceil_div(tile->x1, comp->subsampling_x));
  tilec->y1 = static_cast<int32_t>(ceil_div(tile->y1, comp->subsampling_y));
  return true;
}

// Checks the exponents the tree derivation shifts by, so that no shift is negative or too wide.
bool component_params_usable(tkw_codec *codec, const j2k_comp_coding_params *tccp) {
  bool usable = tccp->numresolutions >= 1 && tccp->numresolutions <= TKW_MAX_RESOLUTIONS && tccp->cblk_width_exp >= 0 &&
                tccp->cblk_width_exp <= kMaxExponent && tccp->cblk_height_exp >= 0 &&
                tccp->cblk_height_exp <= kMaxExponent;
  for (int r = 0; usable && (tccp->coding_style & 1) && r < tccp->numresolutions; ++r) {
    const int least = r == 0 ? 0 : 1;
    usable = tccp->precinct_width_exp[r] >= least && tccp->precinct_width_exp[r] <= kMaxExponent &&
             tccp->precinct_height_exp[r] >= least && tccp->precinct_height_exp[r] <= kMaxExponent;
  }
  if (!usable) event_message(codec, TKW_EVENT_ERROR, "Tile coder: unusable code-block or precinct sizes\n");
  return usable;
}

// Count of grid cells of size 2^exp met by [a0, a1), 0 when the range is empty.
int64_t cells_across(int64_t a0, int64_t a1, int exp) {
  if (a0 >= a1) return 0;
  return ceildiv2(a1, exp) - floor2(a0, exp);
}

// What a resolution hands down to its bands: the code-block group grid and sizes.
struct GroupGrid {
  int64_t origin_x, origin_y;
  int exp_x, exp_y;
  int cblk_exp_x, cblk_exp_y;
};

// Precinct size exponents of a resolution: given ones, or 15 (one precinct per 32768).
struct PrecinctExps {
  int x, y;
};

PrecinctExps precinct_exps(const j2k_comp_coding_params *tccp, int resno) {
  if (!(tccp->coding_style & 1)) return {kDefaultPrecinctExp, kDefaultPrecinctExp};
  return {tccp->precinct_width_exp[resno], tccp->precinct_height_exp[resno]};
}

GroupGrid resolution_groups(const tcd_res *res, const j2k_comp_coding_params *tccp, int resno) {
  const int ppx = precinct_exps(tccp, resno).x, ppy = precinct_exps(tccp, resno).y;
  GroupGrid grid{floor2(res->x0, ppx) * pow2(ppx), floor2(res->y0, ppy) * pow2(ppy), ppx, ppy, 0, 0};
  if (resno > 0) {
    grid.origin_x = ceildiv2(grid.origin_x, 1);
    grid.origin_y = ceildiv2(grid.origin_y, 1);
    grid.exp_x = ppx - 1;
    grid.exp_y = ppy - 1;
  }
  grid.cblk_exp_x = std::min(tccp->cblk_width_exp, grid.exp_x);
  grid.cblk_exp_y = std::min(tccp->cblk_height_exp, grid.exp_y);
  return grid;
}

void set_resolution_area(tcd_res *res, const tcd_tilec *tilec, const j2k_comp_coding_params *tccp, int resno) {
  const int level = tilec->numresolutions - 1 - resno;
  res->x0 = static_cast<int32_t>(ceildiv2(tilec->x0, level));
  res->y0 = static_cast<int32_t>(ceildiv2(tilec->y0, level));
  res->x1 = static_cast<int32_t>(ceildiv2(tilec->x1, level));
  res->y1 = static_cast<int32_t>(ceildiv2(tilec->y1, level));
  const PrecinctExps pp = precinct_exps(tccp, resno);
  res->pw = static_cast<int32_t>(cells_across(res->x0, res->x1, pp.x));
  res->ph = static_cast<int32_t>(cells_across(res->y0, res->y1, pp.y));
  res->numbands = resno == 0 ? 1 : 3;
}

// An edge of a band of the resolution whose edge is r, at the level below:
// the tile-component edge x gives r = ceil(x / 2^l), the low-pass edge
// ceil(x / 2^(l+1)) = ceil(r / 2) and the high-pass edge
// ceil((x - 2^l) / 2^(l+1)) = floor(r / 2).
int32_t band_edge(int32_t r, bool high_pass) {
  return static_cast<int32_t>(high_pass ? floor2(r, 1) : ceildiv2(r, 1));
}

void set_band_area(tcd_band *band, const tcd_res *res, int resno, int bandno) {
  if (resno == 0) {
    band->orient = 0;
    band->x0 = res->x0;
    band->y0 = res->y0;
    band->x1 = res->x1;
    band->y1 = res->y1;
    return;
  }
  band->orient = bandno + 1;
  const bool high_x = (band->orient & 1) != 0;
  const bool high_y = (band->orient & 2) != 0;
  band->x0 = band_edge(res->x0, high_x);
  band->y0 = band_edge(res->y0, high_y);
  band->x1 = band_edge(res->x1, high_x);
  band->y1 = band_edge(res->y1, high_y);
}

// 2^n, exactly: built from its exponent bits where n has a normal double.
double power_of_two(int n) {
  constexpr int kExponentBias = 1023;
  if (n < 1 - kExponentBias || n > kExponentBias) return std::ldexp(1.0, n);
  const uint64_t bits = static_cast<uint64_t>(n + kExponentBias) << 52;
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Step size and bit-planes of a band; the decoder's step is halved because
// tier-1 decoding keeps one more fractional bit.
void set_band_quantisation(tcd_band *band, const j2k_comp_coding_params *tccp, const tkw_image_comp *comp, int resno,
                           int bandno, TreeKind kind) {
  const j2k_stepsize &ss = tccp->stepsizes[resno == 0 ? 0 : 3 * (resno - 1) + bandno + 1];
  const int gain = tccp->reversible ? dwt_band_gain_53(band->orient) : 0;
  double step = (1.0 + ss.mantissa / 2048.0) * power_of_two(comp->precision + gain - ss.exponent);
  if (kind == TreeKind::decoder) step *= 0.5;
  band->stepsize = static_cast<float>(step);
  band->numbps = ss.exponent + tccp->guard_bits - 1;
}

// The part of the band covered by the code-block group (precinct) in column
// px and row py of the resolution's precincts.
void set_precinct_area(tcd_prec *prec, const tcd_band *band, const GroupGrid &grid, int64_t px, int64_t py) {
  const int64_t gx = grid.origin_x + px * pow2(grid.exp_x);
  const int64_t gy = grid.origin_y + py * pow2(grid.exp_y);
  prec->x0 = static_cast<int32_t>(std::max<int64_t>(gx, band->x0));
  prec->y0 = static_cast<int32_t>(std::max<int64_t>(gy, band->y0));
  prec->x1 = static_cast<int32_t>(std::min<int64_t>(gx + pow2(grid.exp_x), band->x1));
  prec->y1 = static_cast<int32_t>(std::min<int64_t>(gy + pow2(grid.exp_y), band->y1));
  // A precinct without area holds no code-blocks, so that both coders see none.
  prec->cw = static_cast<int32_t>(prec->y0 < prec->y1 ? cells_across(prec->x0, prec->x1, grid.cblk_exp_x) : 0);
  prec->ch = static_cast<int32_t>(prec->cw > 0 ? cells_across(prec->y0, prec->y1, grid.cblk_exp_y) : 0);
}

template <typename Cblk>
void set_cblk_area(Cblk *cblk, const tcd_prec *prec, const GroupGrid &grid, int64_t column, int64_t row) {
  const int64_t cx = (floor2(prec->x0, grid.cblk_exp_x) + column) * pow2(grid.cblk_exp_x);
  const int64_t cy = (floor2(prec->y0, grid.cblk_exp_y) + row) * pow2(grid.cblk_exp_y);
  cblk->x0 = static_cast<int32_t>(std::max<int64_t>(cx, prec->x0));
  cblk->y0 = static_cast<int32_t>(std::max<int64_t>(cy, prec->y0));
  cblk->x1 = static_cast<int32_t>(std::min<int64_t>(cx + pow2(grid.cblk_exp_x), prec->x1));
  cblk->y1 = static_cast<int32_t>(std::min<int64_t>(cy + pow2(grid.cblk_exp_y), prec->y1));
}

// ---------------------------------------------------------------- releasing

// Releases what tier-1 gave the encoder's code-blocks first to last - 1,
// keeping their records.
void release_encoder_blocks_data(tcd_prec *prec, int64_t first, int64_t last) {
  for (int64_t i = first; prec->cblks.enc && i < last; ++i) {
    tcd_cblk_enc &cblk = prec->cblks.enc[i];
    if (cblk.data) qrlmem_free(cblk.data - 2);
    qrlmem_free(cblk.passes);
    cblk.data = nullptr;
    cblk.passes = nullptr;
    cblk.data_capacity = cblk.passes_capacity = 0;
  }
}

void release_encoder_cblk_data(tcd_prec *prec) {
  release_encoder_blocks_data(prec, 0, prec->buffered_blocks);
  prec->buffered_blocks = 0;
}

void release_encoder_cblks(tcd_prec *prec) {
  release_encoder_cblk_data(prec);
  qrlmem_free(prec->cblks.enc);
  prec->cblks.enc = nullptr;
  prec->block_bytes = 0;
}

void release_decoder_cblks(tcd_prec *prec) {
  const int64_t count = static_cast<int64_t>(prec->cw) * prec->ch;
  for (int64_t i = 0; i < count; ++i) {
    qrlmem_free(prec->cblks.dec[i].data);
    qrlmem_free(prec->cblks.dec[i].segs);
  }
  qrlmem_free(prec->cblks.dec);
  prec->cblks.dec = nullptr;
}

void release_precinct(tcd_prec *prec, TreeKind kind) {
  if (prec->cblks.enc) {
    if (kind == TreeKind::encoder) {
      release_encoder_cblks(prec);
    } else {
      release_decoder_cblks(prec);
    }
  }
  // Both trees live in the code-block records' allocation, released with it
  // (tier-1 decoding releases it once the blocks are decoded).
  prec->incl_tree = nullptr;
  prec->zbp_tree = nullptr;
}

void release_band_precincts(tcd_band *band, TreeKind kind) {
  for (int32_t i = 0; band->precincts && i < band->precinct_capacity; ++i) release_precinct(&band->precincts[i], kind);
}

void release_resolutions(tcd_tilec *tilec, TreeKind kind) {
  for (int32_t r = 0; tilec->resolutions && r < tilec->numresolutions; ++r) {
    for (tcd_band &band : tilec->resolutions[r].bands) {
      release_band_precincts(&band, kind);
      qrlmem_free(band.precincts);
      band.precincts = nullptr;
      band.precinct_capacity = 0;
      band.precincts_built = 0;
    }
  }
  qrlmem_free(tilec->resolutions);
  tilec->resolutions = nullptr;
}

void release_components(tcd_tile *tile, TreeKind kind) {
  for (int32_t c = 0; tile->comps && c < tile->numcomps; ++c) release_resolutions(&tile->comps[c], kind);
  qrlmem_free(tile->comps);
  tile->comps = nullptr;
}

// ---------------------------------------------------------------- building

// Bytes of count records of type T, rounded up so that the tree nodes laid
// out after them stay aligned.
template <typename T>
int64_t precinct_part_bytes(int64_t count) {
  return aligned_bytes<T>(count, alignof(tagtree_node));
}

// Where the parts of a precinct's one allocation lie: its code-block
// records, the encoder's layer records of each block, and the inclusion and
// zero-bit-plane trees.
struct PrecinctLayout {
  int64_t layers_at, trees_at, tree_bytes, total;
};

template <typename Cblk>
PrecinctLayout precinct_layout(const tcd_prec *prec, int32_t layers) {
  const int64_t count = static_cast<int64_t>(prec->cw) * prec->ch;
  PrecinctLayout layout{};
  layout.layers_at = precinct_part_bytes<Cblk>(count);
  layout.trees_at = layout.layers_at + precinct_part_bytes<tcd_layer>(count * layers);
  layout.tree_bytes = tagtree_footprint(prec->cw, prec->ch);
  layout.total = layout.trees_at + 2 * layout.tree_bytes;
  return layout;
}

// Gives back the precinct's allocation when its records cannot be built.
void release_kept_block(tcd_prec *prec, uint8_t *kept) {
  qrlmem_free(kept);
  prec->block_bytes = 0;
}

// The zeroed allocation of a precinct: the encoder's kept one when it is big
// enough (the precincts of a grid's tiles mostly have one shape), else a new
// one, which the encoder keeps; null when memory ran out.
uint8_t *precinct_block(tcd_prec *prec, uint8_t *kept, int64_t bytes, bool keep) {
  if (kept != nullptr && bytes <= prec->block_bytes) {
    std::memset(kept, 0, static_cast<size_t>(bytes));
    return kept;
  }
  qrlmem_free(kept);
  auto *block = static_cast<uint8_t *>(qrlmem_calloc(static_cast<int32_t>(bytes), 1));
  prec->block_bytes = keep && block != nullptr ? static_cast<int32_t>(bytes) : 0;
  return block;
}

// The encoder's kept allocation cleared for count code-blocks: the blocks
// that held tier-1's buffers keep them, to be filled again, and those past
// the count give them back.
uint8_t *clear_keeping_buffers(tcd_prec *prec, const PrecinctLayout &layout, int64_t count) {
  const int64_t buffered = prec->buffered_blocks;
  release_encoder_blocks_data(prec, count, buffered);
  for (int64_t i = 0; i < count; ++i) {
    tcd_cblk_enc &cblk = prec->cblks.enc[i];
    tcd_cblk_enc cleared{};
    if (i < buffered) {
      cleared.data = cblk.data;
      cleared.data_capacity = cblk.data_capacity;
      cleared.passes = cblk.passes;
      cleared.passes_capacity = cblk.passes_capacity;
    }
    cblk = cleared;
  }
  auto *block = reinterpret_cast<uint8_t *>(prec->cblks.enc);
  std::memset(block + layout.layers_at, 0, static_cast<size_t>(layout.total - layout.layers_at));
  return block;
}

// The code-block records of the precinct, the encoder's layer records and
// the two tag trees, all in one allocation held by the records' pointer.
// The encoder's blocks keep tier-1's buffers when its kept allocation holds
// the records.
template <typename Cblk>
bool build_cblks(tcd_prec *prec, const GroupGrid &grid, Cblk *&cblks, int32_t layers) {
  const int64_t count = static_cast<int64_t>(prec->cw) * prec->ch;
  if (count == 0) return true;
  const PrecinctLayout layout = precinct_layout<Cblk>(prec, layers);
  const bool fits = layout.tree_bytes > 0 && layout.total <= INT32_MAX;
  uint8_t *block = nullptr;
  if constexpr (std::is_same_v<Cblk, tcd_cblk_enc>) {
    if (fits && cblks != nullptr && layout.total <= prec->block_bytes) {
      block = clear_keeping_buffers(prec, layout, count);
    } else {
      release_encoder_cblk_data(prec);
    }
  }
  if (block == nullptr && fits)
    block = precinct_block(prec, reinterpret_cast<uint8_t *>(cblks), layout.total,
                           std::is_same_v<Cblk, tcd_cblk_enc>);
  else if (block == nullptr)
    release_kept_block(prec, reinterpret_cast<uint8_t *>(cblks));
  if constexpr (std::is_same_v<Cblk, tcd_cblk_enc>)
    prec->buffered_blocks = block != nullptr ? static_cast<int32_t>(count) : 0;
  if (!block) {
    cblks = nullptr;
    prec->cw = prec->ch = 0;
    return false;
  }
  cblks = reinterpret_cast<Cblk *>(block);
  for (int64_t row = 0, i = 0; row < prec->ch; ++row)
    for (int64_t column = 0; column < prec->cw; ++column, ++i) set_cblk_area(&cblks[i], prec, grid, column, row);
  if constexpr (std::is_same_v<Cblk, tcd_cblk_enc>) {
    auto *layer_records = reinterpret_cast<tcd_layer *>(block + layout.layers_at);
    for (int64_t i = 0; i < count; ++i) cblks[i].layers = layer_records + i * layers;
  }
  prec->incl_tree = tagtree_place(block + layout.trees_at, prec->cw, prec->ch);
  prec->zbp_tree = tagtree_place(block + layout.trees_at + layout.tree_bytes, prec->cw, prec->ch);
  return true;
}

// The encoder's precinct: its records made or renewed for layers layers.
// An empty precinct has no trees but keeps its allocation: the tiles of a
// grid alternate between empty and full precincts where a band's parity
// follows the tile's position.
bool build_encoder_precinct(tcd_prec *prec, const GroupGrid &grid, int32_t layers) {
  if (static_cast<int64_t>(prec->cw) * prec->ch == 0) {
    prec->incl_tree = nullptr;
    prec->zbp_tree = nullptr;
    return true;
  }
  return build_cblks(prec, grid, prec->cblks.enc, layers);
}

bool build_precinct(tcd_prec *prec, const GroupGrid &grid, TreeKind kind, int32_t layers) {
  if (kind == TreeKind::encoder) return build_encoder_precinct(prec, grid, layers);
  return build_cblks(prec, grid, prec->cblks.dec, 0);
}

// Clears what the band's precinct records held and gives it room for count
// records: the encoder keeps three times the first tile's need for later
// tiles, and its precincts' allocations. Only the records the last build
// filled can hold coded data: the others were cleared when that build made
// the count smaller. The encoder's records that stay keep their blocks'
// buffers for their build.
bool prepare_precincts(tcd_band *band, int64_t count, TreeKind kind) {
  if (kind == TreeKind::encoder && count <= band->precinct_capacity) {
    for (int32_t i = static_cast<int32_t>(count); i < band->precincts_built; ++i)
      release_encoder_cblk_data(&band->precincts[i]);
    band->precincts_built = static_cast<int32_t>(count);
    return true;
  }
  if (kind == TreeKind::decoder) {
    // The decoder keeps no allocation in a record the last build left out.
    for (int32_t i = 0; i < band->precincts_built; ++i) release_precinct(&band->precincts[i], kind);
  } else {
    release_band_precincts(band, kind);
  }
  band->precincts_built = 0;
  if (count <= band->precinct_capacity) {
    band->precincts_built = static_cast<int32_t>(count);
    return true;
  }
  qrlmem_free(band->precincts);
  const int64_t room = kind == TreeKind::encoder ? 3 * count : count;
  band->precincts = allocate_records<tcd_prec>(room);
  band->precinct_capacity = band->precincts ? static_cast<int32_t>(room) : 0;
  band->precincts_built = band->precincts ? static_cast<int32_t>(count) : 0;
  return band->precincts != nullptr;
}

bool build_band(tcd_band *band, const tcd_res *res, const GroupGrid &grid, TreeKind kind, int32_t layers) {
  const int64_t count = static_cast<int64_t>(res->pw) * res->ph;
  if (!prepare_precincts(band, count, kind)) return false;
  for (int64_t py = 0, i = 0; py < res->ph; ++py) {
    for (int64_t px = 0; px < res->pw; ++px, ++i) {
      set_precinct_area(&band->precincts[i], band, grid, px, py);
      if (!build_precinct(&band->precincts[i], grid, kind, layers)) return false;
    }
  }
  return true;
}

// The band records of a resolution; their quantisation only when not kept.
bool build_resolution(tcd_tilec *tilec, int resno, const j2k_comp_coding_params *tccp, const tkw_image_comp *comp,
                      TreeKind kind, int32_t layers, bool quantised) {
  tcd_res *res = &tilec->resolutions[resno];
  set_resolution_area(res, tilec, tccp, resno);
  const GroupGrid grid = resolution_groups(res, tccp, resno);
  for (int b = 0; b < res->numbands; ++b) {
    tcd_band *band = &res->bands[b];
    set_band_area(band, res, resno, b);
    if (!quantised) set_band_quantisation(band, tccp, comp, resno, b, kind);
    if (!build_band(band, res, grid, kind, layers)) return false;
  }
  return true;
}

// Step sizes the bands of numresolutions resolutions read.
size_t stepsize_bytes(int32_t numresolutions) {
  return static_cast<size_t>(3 * numresolutions - 2) * sizeof(j2k_stepsize);
}

tcd_quantisation_source quantisation_source(const j2k_comp_coding_params *tccp, const tkw_image_comp *comp) {
  tcd_quantisation_source source{tccp->numresolutions, comp->precision, tccp->reversible, tccp->guard_bits, {}};
  std::memcpy(source.stepsizes, tccp->stepsizes, stepsize_bytes(tccp->numresolutions));
  return source;
}

// Whether the tile-component's bands hold the quantisation these parameters give.
bool quantisation_kept(const tcd_tilec *tilec, const j2k_comp_coding_params *tccp, const tkw_image_comp *comp) {
  const tcd_quantisation_source &kept = tilec->quantised_from;
  return kept.numresolutions == tccp->numresolutions && kept.precision == comp->precision &&
         kept.reversible == tccp->reversible && kept.guard_bits == tccp->guard_bits &&
         std::memcmp(kept.stepsizes, tccp->stepsizes, stepsize_bytes(tccp->numresolutions)) == 0;
}

// Derives the tree of one tile-component into its resolution array, allocating
// the array when it is missing (first build) or of another length, and
// reusing it otherwise; the encoder's code-blocks get layers layer records.
bool build_component(tcd_tilec *tilec, const tcd_tile *tile, const j2k_comp_coding_params *tccp,
                     const tkw_image_comp *comp, TreeKind kind, int32_t layers) {
  if (!set_tilec_area(tilec, tile, comp)) return false;
  if (tilec->resolutions && tilec->numresolutions != tccp->numresolutions) release_resolutions(tilec, kind);
  if (!tilec->resolutions) {
    tilec->quantised_from.numresolutions = 0;
    tilec->numresolutions = tccp->numresolutions;
    tilec->resolutions = allocate_records<tcd_res>(tilec->numresolutions);
    if (!tilec->resolutions) return false;
  }
  const bool quantised = quantisation_kept(tilec, tccp, comp);
  if (!quantised) tilec->quantised_from.numresolutions = 0;
  for (int r = 0; r < tilec->numresolutions; ++r) {
    if (!build_resolution(tilec, r, tccp, comp, kind, layers, quantised)) return false;
  }
  if (!quantised) tilec->quantised_from = quantisation_source(tccp, comp);
  return true;
}

// Whether the tile-component's cells fit one buffer: a tile that cannot hold
// its samples is refused before its tree is built, which for a huge declared
// tile would take memory out of all proportion to the codestream.
bool cells_fit(const tcd_tile *tile, const tkw_image_comp *comp) {
  tcd_tilec tilec{};
  if (!set_tilec_area(&tilec, tile, comp)) return false;
  return static_cast<int64_t>(tilec.x1 - tilec.x0) * (tilec.y1 - tilec.y0) <= TCD_MAX_CELLS;
}

// The encoder tile's one cell buffer, large enough for its largest
// tile-component: the components are coded one after another in it, each
// handing it to the next, so component 0 holds it first.
bool allocate_samples(tcd_tile *tile) {
  const int64_t cells = tcd_largest_cell_count(*tile);
  tile->comps[0].data = allocate_records<int32_t>(cells);
  return cells == 0 || tile->comps[0].data;
}

bool params_usable(tcd_coder *tcd, const j2k_tile_coding_params *tcp, int numcomps) {
  for (int c = 0; c < numcomps; ++c) {
    if (!component_params_usable(tcd->codec, &tcp->comp_params[c])) return false;
  }
  return true;
}

// Whether tileno names a tile of the grid that has coding parameters.
bool tile_known(const j2k_coding_params *cp, int tileno) {
  if (cp->tw <= 0 || tileno < 0 || tileno >= static_cast<int64_t>(cp->tw) * cp->th) return false;
  const j2k_tile_coding_params *tcp = j2k_tile_params(cp, tileno);
  return tcp != nullptr && tcp->comp_params != nullptr;
}

// Lays out every component of the encoder tile; shared by the first build and the rebuilds.
int build_encoder_components(tcd_coder *tcd, int tileno, int first_tile) {
  if (!tile_known(tcd->cp, tileno)) return 0;
  tcd_tile *tile = tcd->grid->tiles;
  j2k_tile_coding_params *tcp = j2k_tile_params(tcd->cp, tileno);
  tcd->tile = tile;
  tcd->tcp = tcp;
  tcd->tileno = tileno;
  set_tile_area(tile, tcd->cp, tcd->image, tileno);
  // The rates become this tile's byte budgets in place: the tile takes its
  // own copy of the shared table first.
  if (!j2k_tile_params_own(tcp, J2K_TABLE_LAYER_RATES, tcd->image->numcomps)) return 0;
  tcd_convert_layer_rates(tile, tcp, tcd->image, tcd->cp, tcd->tile_part_count, first_tile);
  if (!tile->comps) tile->comps = allocate_records<tcd_tilec>(tile->numcomps);
  if (!tile->comps || !params_usable(tcd, tcp, tile->numcomps)) return 0;
  for (int c = 0; c < tile->numcomps; ++c) {
    if (!build_component(&tile->comps[c], tile, &tcp->comp_params[c], &tcd->image->components[c], TreeKind::encoder,
                         tcp->num_layers)) {
      return 0;
    }
  }
  return allocate_samples(tile) ? 1 : 0;
}

// Whether the tile-components' arrays can serve another tile: no cells left in them.
bool components_reusable(const tcd_tile *tile) {
  for (int c = 0; c < tile->numcomps; ++c)
    if (tile->comps[c].data) return false;
  return true;
}

// Clears the counts of the decoder's tile-components; what their precincts
// still hold is released when the precincts are built again, or with the arrays.
void clear_decoder_components(tcd_tile *tile) {
  for (int c = 0; c < tile->numcomps; ++c) {
    tile->comps[c].nbpix = 0;
    tile->comps[c].resolutions_decoded = 0;
  }
}

void release_spare_components(tcd_coder *tcd) {
  tcd_tile spare{};
  spare.comps = tcd->spare_comps;
  spare.numcomps = tcd->spare_comp_count;
  release_components(&spare, TreeKind::decoder);
  tcd->spare_comps = nullptr;
  tcd->spare_comp_count = 0;
}

// The tile-components for a tile of count components: the spare ones when
// they fit, else new ones.
tcd_tilec *decoder_components(tcd_coder *tcd, int32_t count) {
  if (tcd->spare_comps && tcd->spare_comp_count == count) {
    tcd_tilec *comps = tcd->spare_comps;
    tcd->spare_comps = nullptr;
    tcd->spare_comp_count = 0;
    return comps;
  }
  return allocate_records<tcd_tilec>(count);
}

}  // namespace

tcd_coder *tcd_create_coder(tkw_codec *codec) {
  auto *tcd = static_cast<tcd_coder *>(qrlmem_calloc(1, sizeof(tcd_coder)));
  if (!tcd) return nullptr;
  tcd->grid = static_cast<tcd_grid *>(qrlmem_calloc(1, sizeof(tcd_grid)));
  if (!tcd->grid) {
    qrlmem_free(tcd);
    return nullptr;
  }
  tcd->codec = codec;
  return tcd;
}

void tcd_destroy_coder(tcd_coder *tcd) {
  if (!tcd) return;
  release_spare_components(tcd);
  qrlmem_free(tcd->grid);
  qrlmem_free(tcd);
}

int tcd_build_encode_tile(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp, int tileno) {
  tcd->image = image;
  tcd->cp = cp;
  tcd->grid->tw = cp->tw;
  tcd->grid->th = cp->th;
  tcd->grid->tiles = allocate_records<tcd_tile>(1);
  if (!tcd->grid->tiles) return 0;
  tcd->grid->tile_count = 1;
  tcd->grid->tiles->layer_disto = allocate_records<double>(TKW_MAX_LAYERS);
  if (!tcd->grid->tiles->layer_disto) return 0;
  return build_encoder_components(tcd, tileno, 1);
}

int tcd_rebuild_encode_tile(tcd_coder *tcd, tkw_image *, j2k_coding_params *, int tileno) {
  if (!tcd->grid->tiles) return 0;
  return build_encoder_components(tcd, tileno, 0);
}

void tcd_release_encode_tile(tcd_coder *tcd) {
  if (!tcd->grid->tiles) return;
  release_components(tcd->grid->tiles, TreeKind::encoder);
  qrlmem_free(tcd->grid->tiles->layer_disto);
  qrlmem_free(tcd->grid->tiles);
  tcd->grid->tiles = nullptr;
  tcd->grid->tile_count = 0;
  tcd->tile = nullptr;
}

int tcd_build_decode_grid(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp) {
  tcd->image = image;
  tcd->cp = cp;
  tcd->grid->tw = cp->tw;
  tcd->grid->th = cp->th;
  const int64_t tile_count = static_cast<int64_t>(cp->tw) * cp->th;
  for (int i = 0; i < cp->tile_list_count; ++i)
    if (cp->tile_list[i] < 0 || cp->tile_list[i] >= tile_count) return 0;
  // Records for the listed tiles only: a grid of many tiles of which the
  // codestream holds few costs no more than those.
  if (cp->tile_list_count > 0) {
    tcd->grid->tiles = allocate_records<tcd_tile>(cp->tile_list_count);
    if (!tcd->grid->tiles) return 0;
    tcd->grid->tile_count = cp->tile_list_count;
  }
  for (int i = 0; i < tcd->grid->tile_count; ++i) tcd->grid->tiles[i].numcomps = image->numcomps;
  for (int c = 0; c < image->numcomps; ++c) {
    tkw_image_comp *comp = &image->components[c];
    if (comp->reduce_factor < 0 || comp->reduce_factor > kMaxExponent) return 0;
    int64_t ux0 = 0, uy0 = 0, ux1 = 0, uy1 = 0;
    for (int i = 0; i < cp->tile_list_count; ++i) {
      tcd_tile tile{};
      tcd_tilec tilec{};
      set_tile_area(&tile, cp, image, cp->tile_list[i]);
      if (!set_tilec_area(&tilec, &tile, comp)) return 0;
      ux0 = i == 0 || tilec.x0 < ux0 ? tilec.x0 : ux0;
      uy0 = i == 0 || tilec.y0 < uy0 ? tilec.y0 : uy0;
      ux1 = i == 0 || tilec.x1 > ux1 ? tilec.x1 : ux1;
      uy1 = i == 0 || tilec.y1 > uy1 ? tilec.y1 : uy1;
    }
    // The reduced size counts the samples of the reduced grid inside the union,
    // so that odd origins leave no row or column unwritten.
    comp->width = static_cast<int32_t>(ceildiv2(ux1, comp->reduce_factor) - ceildiv2(ux0, comp->reduce_factor));
    comp->height = static_cast<int32_t>(ceildiv2(uy1, comp->reduce_factor) - ceildiv2(uy0, comp->reduce_factor));
    comp->x0 = static_cast<int32_t>(ux0);
    comp->y0 = static_cast<int32_t>(uy0);
  }
  return 1;
}

int tcd_build_decode_tile(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp, int list_index,
                          tkw_codestream_info *) {
  tcd->cp = cp;
  const int32_t t = cp->tile_list[list_index];
  if (list_index >= tcd->grid->tile_count || !tile_known(cp, t)) return 0;
  tcd_tile *tile = &tcd->grid->tiles[list_index];
  j2k_tile_coding_params *tcp = j2k_tile_params(cp, t);
  tcd->tile = tile;
  tcd->tcp = tcp;
  tcd->tileno = t;
  set_tile_area(tile, cp, image, t);
  if (!tile->comps) tile->comps = decoder_components(tcd, tile->numcomps);
  if (!tile->comps) return 0;
  for (int c = 0; c < tile->numcomps; ++c) {
    const j2k_comp_coding_params *tccp = &tcp->comp_params[c];
    if (tccp->numresolutions <= 0) {
      cp->tile_list[list_index] = -1;
      return 1;
    }
    if (!component_params_usable(tcd->codec, tccp) || !cells_fit(tile, &image->components[c])) return 0;
    if (!build_component(&tile->comps[c], tile, tccp, &image->components[c], TreeKind::decoder, 0)) return 0;
  }
  return 1;
}

// The tile's arrays become the coder's spare ones: the next tile of the grid
// mostly has the same shape and builds its tree in them.
void tcd_release_decode_tile(tcd_coder *tcd, int list_index) {
  if (list_index < 0 || list_index >= tcd->grid->tile_count) return;
  tcd_tile *tile = &tcd->grid->tiles[list_index];
  if (!tile->comps || tcd->spare_comps || !components_reusable(tile)) {
    release_components(tile, TreeKind::decoder);
    return;
  }
  clear_decoder_components(tile);
  tcd->spare_comps = tile->comps;
  tcd->spare_comp_count = tile->numcomps;
  tile->comps = nullptr;
}

void tcd_release_decode_grid(tcd_coder *tcd) {
  release_spare_components(tcd);
  if (!tcd->grid->tiles) return;
  for (int i = 0; i < tcd->grid->tile_count; ++i) release_components(&tcd->grid->tiles[i], TreeKind::decoder);
  qrlmem_free(tcd->grid->tiles);
  tcd->grid->tiles = nullptr;
  tcd->grid->tile_count = 0;
  tcd->tile = nullptr;
}

namespace {

void dump_band(FILE *out, const tcd_band *band, const tcd_res *res) {
  std::fprintf(out, "        band {\n");
  std::fprintf(out, "          x0=%d, y0=%d, x1=%d, y1=%d, stepsize=%f, numbps=%d\n", band->x0, band->y0, band->x1,
               band->y1, band->stepsize, band->numbps);
  const int64_t count = static_cast<int64_t>(res->pw) * res->ph;
  for (int64_t p = 0; band->precincts && p < count; ++p) {
    const tcd_prec *prec = &band->precincts[p];
    std::fprintf(out, "          prec {\n");
    std::fprintf(out, "            x0=%d, y0=%d, x1=%d, y1=%d, cw=%d, ch=%d\n", prec->x0, prec->y0, prec->x1, prec->y1,
                 prec->cw, prec->ch);
    std::fprintf(out, "          }\n");
  }
  std::fprintf(out, "        }\n");
}

void dump_component(FILE *out, const tcd_tilec *tilec) {
  std::fprintf(out, "    tilec {\n");
  std::fprintf(out, "      x0=%d, y0=%d, x1=%d, y1=%d, numresolutions=%d\n", tilec->x0, tilec->y0, tilec->x1, tilec->y1,
               tilec->numresolutions);
  for (int r = 0; tilec->resolutions && r < tilec->numresolutions; ++r) {
    const tcd_res *res = &tilec->resolutions[r];
    std::fprintf(out, "\n   res {\n");
    std::fprintf(out, "          x0=%d, y0=%d, x1=%d, y1=%d, pw=%d, ph=%d, numbands=%d\n", res->x0, res->y0, res->x1,
                 res->y1, res->pw, res->ph, res->numbands);
    for (int b = 0; b < res->numbands; ++b) dump_band(out, &res->bands[b], res);
    std::fprintf(out, "      }\n");
  }
  std::fprintf(out, "    }\n");
}

}  // namespace

void tcd_dump_grid(FILE *out, tcd_coder *tcd, tcd_grid *grid) {
  const tkw_image *image = tcd->image;
  std::fprintf(out, "image {\n");
  std::fprintf(out, "  tw=%d, th=%d x0=%d x1=%d y0=%d y1=%d\n", grid->tw, grid->th, image->x0, image->x1, image->y0,
               image->y1);
  for (int t = 0; grid->tiles && t < grid->tile_count; ++t) {
    const tcd_tile *tile = &grid->tiles[t];
    std::fprintf(out, "  tile {\n");
    std::fprintf(out, "    x0=%d, y0=%d, x1=%d, y1=%d, numcomps=%d\n", tile->x0, tile->y0, tile->x1, tile->y1,
                 tile->numcomps);
    for (int c = 0; tile->comps && c < tile->numcomps; ++c) dump_component(out, &tile->comps[c]);
    std::fprintf(out, "  }\n");
  }
  std::fprintf(out, "}\n");
}
