#include "pi.h"

#include <algorithm>
#include <cstddef>

#include "int_math.h"
#include "tarnwick.h"

namespace {

// Values of `starting`: the first call of next sets the loops up, later calls
// resume after the last packet, and an exhausted element yields nothing more.
constexpr int32_t ITER_RESUME = 0;
constexpr int32_t ITER_START = 1;
constexpr int32_t ITER_EXHAUSTED = -1;

constexpr int32_t DEFAULT_PRECINCT_EXP = 15;
// Grid coordinates stay below 2^31, so powers above 2^40 never change a
// result; with subsampling factors below 2^16 every step fits in 64 bits.
constexpr int32_t MAX_POW2_EXP = 40;
constexpr int32_t MAX_SUBSAMPLING = 65535;
// Entries of the shared table: far above any real tile, low enough for 32-bit strides.
constexpr int64_t MAX_TABLE_ENTRIES = INT32_MAX / 2;

int64_t pow2(int32_t exponent) { return int64_t{1} << std::clamp(exponent, 0, MAX_POW2_EXP); }
// a / 2^exponent rounded toward zero; grid coordinates are never negative,
// where the shift gives the same.
int64_t div_pow2(int64_t a, int32_t exponent) {
  return a >= 0 ? a >> std::clamp(exponent, 0, MAX_POW2_EXP) : a / pow2(exponent);
}
int64_t ceil_div_pow2(int64_t a, int32_t exponent) { return div_pow2(a + pow2(exponent) - 1, exponent); }
int64_t floor_div_pow2(int64_t a, int32_t exponent) { return div_pow2(a, exponent); }
int32_t clamp_step(int64_t step) { return static_cast<int32_t>(std::clamp<int64_t>(step, 1, INT32_MAX)); }

int32_t precinct_width_exp(const j2k_comp_coding_params *tccp, int32_t resno) {
  return (tccp->coding_style & TKW_CSTY_PRECINCTS) ? tccp->precinct_width_exp[resno] : DEFAULT_PRECINCT_EXP;
}

int32_t precinct_height_exp(const j2k_comp_coding_params *tccp, int32_t resno) {
  return (tccp->coding_style & TKW_CSTY_PRECINCTS) ? tccp->precinct_height_exp[resno] : DEFAULT_PRECINCT_EXP;
}

// The tile's area on the reference grid, clipped to the image.
void set_tile_area(pktiter *pi, const tkw_image *image, const j2k_coding_params *cp, int tileno) {
  const int64_t p = tileno % cp->tw;
  const int64_t q = tileno / cp->tw;
  pi->tx0 = static_cast<int32_t>(std::max<int64_t>(cp->tile_origin_x + p * cp->tile_width, image->x0));
  pi->ty0 = static_cast<int32_t>(std::max<int64_t>(cp->tile_origin_y + q * cp->tile_height, image->y0));
  pi->tx1 = static_cast<int32_t>(std::min<int64_t>(cp->tile_origin_x + (p + 1) * cp->tile_width, image->x1));
  pi->ty1 = static_cast<int32_t>(std::min<int64_t>(cp->tile_origin_y + (q + 1) * cp->tile_height, image->y1));
}

// Precincts across (or down) one resolution whose extent is [r0, r1).
int64_t precinct_count(int64_t r0, int64_t r1, int32_t exponent) {
  if (r0 == r1) return 0;
  return ceil_div_pow2(r1, exponent) - floor_div_pow2(r0, exponent);
}

void set_resolution(pktiter_res *res, const j2k_comp_coding_params *tccp, int32_t resno, int32_t numres,
                    const int64_t tc[4]) {
  const int32_t level = numres - 1 - resno;
  res->precinct_width_exp = precinct_width_exp(tccp, resno);
  res->precinct_height_exp = precinct_height_exp(tccp, resno);
  const int64_t pw = precinct_count(ceil_div_pow2(tc[0], level), ceil_div_pow2(tc[2], level), res->precinct_width_exp);
  const int64_t ph = precinct_count(ceil_div_pow2(tc[1], level), ceil_div_pow2(tc[3], level), res->precinct_height_exp);
  res->pw = static_cast<int32_t>(std::min<int64_t>(pw, INT32_MAX));
  res->ph = static_cast<int32_t>(std::min<int64_t>(ph, INT32_MAX));
}

int32_t resolutions_of(const j2k_comp_coding_params *tccp) {
  return std::clamp(tccp->numresolutions, 0, TKW_MAX_RESOLUTIONS);
}

// Bytes of count records of type T, rounded up so that any record may follow.
template <typename T>
int64_t record_bytes(int64_t count) {
  return aligned_bytes<T>(count, alignof(std::max_align_t));
}

// Bytes of one element's component and resolution records.
int64_t element_arrays_bytes(const tkw_image *image, const j2k_tile_coding_params *tcp) {
  int64_t resolutions = 0;
  for (int32_t compno = 0; compno < image->numcomps; ++compno)
    resolutions += resolutions_of(&tcp->comp_params[compno]);
  return record_bytes<pktiter_comp>(image->numcomps) + record_bytes<pktiter_res>(resolutions);
}

// Fills one element's component and resolution arrays, laid out in `arrays`.
void set_components(pktiter *pi, const tkw_image *image, const j2k_tile_coding_params *tcp, uint8_t *arrays) {
  pi->numcomps = image->numcomps;
  pi->comps = reinterpret_cast<pktiter_comp *>(arrays);
  auto *next_resolution = reinterpret_cast<pktiter_res *>(arrays + record_bytes<pktiter_comp>(image->numcomps));
  for (int32_t compno = 0; compno < pi->numcomps; ++compno) {
    pktiter_comp *comp = &pi->comps[compno];
    const tkw_image_comp *icomp = &image->components[compno];
    const j2k_comp_coding_params *tccp = &tcp->comp_params[compno];
    comp->dx = std::clamp(icomp->subsampling_x, 1, MAX_SUBSAMPLING);
    comp->dy = std::clamp(icomp->subsampling_y, 1, MAX_SUBSAMPLING);
    comp->numresolutions = resolutions_of(tccp);
    if (comp->numresolutions == 0) continue;
    comp->resolutions = next_resolution;
    next_resolution += comp->numresolutions;
    const int64_t tc[4] = {ceil_div(pi->tx0, comp->dx), ceil_div(pi->ty0, comp->dy), ceil_div(pi->tx1, comp->dx),
                           ceil_div(pi->ty1, comp->dy)};
    for (int32_t resno = 0; resno < comp->numresolutions; ++resno)
      set_resolution(&comp->resolutions[resno], tccp, resno, comp->numresolutions, tc);
  }
}

int32_t max_resolutions(const pktiter *pi) {
  int32_t max_res = 0;
  for (int32_t compno = 0; compno < pi->numcomps; ++compno)
    max_res = std::max(max_res, pi->comps[compno].numresolutions);
  return max_res;
}

int64_t max_precincts(const pktiter *pi) {
  int64_t max_prec = 0;
  for (int32_t compno = 0; compno < pi->numcomps; ++compno) {
    const pktiter_comp *comp = &pi->comps[compno];
    for (int32_t resno = 0; resno < comp->numresolutions; ++resno)
      max_prec = std::max(max_prec, int64_t{comp->resolutions[resno].pw} * comp->resolutions[resno].ph);
  }
  return max_prec;
}

// Sets the table strides; 0 when the table would be too large to address.
int set_steps(pktiter *pi, int32_t num_layers) {
  const int64_t max_prec = max_precincts(pi);
  const int64_t res_step = int64_t{pi->numcomps} * max_prec;
  const int64_t layer_step = max_resolutions(pi) * res_step;
  if (max_prec > MAX_TABLE_ENTRIES || res_step > MAX_TABLE_ENTRIES || layer_step > MAX_TABLE_ENTRIES ||
      std::max(num_layers, 1) * layer_step > MAX_TABLE_ENTRIES)
    return 0;
  pi->prec_step = 1;
  pi->comp_step = static_cast<int32_t>(max_prec);
  pi->res_step = static_cast<int32_t>(res_step);
  pi->layer_step = static_cast<int32_t>(layer_step);
  return 1;
}

// Calls fn(across, down) with the precinct grid steps of every component and
// resolution on the reference grid.
template <typename Fn>
void for_each_grid_steps(const pktiter *pi, Fn fn) {
  for (int32_t compno = 0; compno < pi->numcomps; ++compno) {
    const pktiter_comp *comp = &pi->comps[compno];
    for (int32_t resno = 0; resno < comp->numresolutions; ++resno) {
      const pktiter_res *res = &comp->resolutions[resno];
      const int32_t level = comp->numresolutions - 1 - resno;
      fn(comp->dx * pow2(res->precinct_width_exp + level), comp->dy * pow2(res->precinct_height_exp + level));
    }
  }
}

// Calls fn(step) with the precinct grid step of every component and resolution along one axis.
template <typename Fn>
void for_each_grid_step(const pktiter *pi, bool vertical, Fn fn) {
  for_each_grid_steps(pi, [&](int64_t across, int64_t down) { fn(vertical ? down : across); });
}

// The smallest precinct step on the reference grid over all components and
// resolutions: the step of the encoder's tile-part windows of the position
// orders (the decoder has no windows). Both axes in one walk.
void set_smallest_steps(pktiter *pi) {
  int64_t dx = INT64_MAX;
  int64_t dy = INT64_MAX;
  for_each_grid_steps(pi, [&](int64_t across, int64_t down) {
    dx = std::min(dx, across);
    dy = std::min(dy, down);
  });
  pi->dx = clamp_step(dx);
  pi->dy = clamp_step(dy);
}

// The elements and their component and resolution records share one
// allocation, held by the first element; the table is the other.
void release_elements(pktiter *pi) {
  qrlmem_free(pi[0].included);
  qrlmem_free(pi);
}

// The elements with geometry, strides and the shared table; null when memory runs out.
pktiter *create_elements(const tkw_image *image, const j2k_coding_params *cp, int tileno) {
  const j2k_tile_coding_params *tcp = j2k_tile_params(cp, tileno);
  const int32_t count = pktiter_element_count(tcp);
  const int64_t elements_bytes = record_bytes<pktiter>(count);
  const int64_t arrays_bytes = element_arrays_bytes(image, tcp);
  const int64_t total = elements_bytes + count * arrays_bytes;
  if (total > INT32_MAX) return nullptr;
  auto *block = static_cast<uint8_t *>(qrlmem_calloc(static_cast<int32_t>(total), 1));
  if (block == nullptr) return nullptr;
  auto *pi = reinterpret_cast<pktiter *>(block);
  bool ok = true;
  for (int32_t k = 0; ok && k < count; ++k) {
    set_tile_area(&pi[k], image, cp, tileno);
    set_components(&pi[k], image, tcp, block + elements_bytes + k * arrays_bytes);
    ok = set_steps(&pi[k], tcp->num_layers);
  }
  const int64_t entries = int64_t{std::max(tcp->num_layers, 0)} * pi[0].layer_step;
  if (ok && entries > 0) {
    pi[0].included = static_cast<int16_t *>(qrlmem_calloc(static_cast<int32_t>(entries), sizeof(int16_t)));
    ok = pi[0].included != nullptr;
  }
  if (!ok) {
    release_elements(pi);
    return nullptr;
  }
  for (int32_t k = 1; k < count; ++k) pi[k].included = pi[0].included;
  return pi;
}

// Cuts an element's ranges to the tile's real counts, so that the table is
// never indexed outside its entries whatever a progression change asked for.
void clamp_ranges(pktiter *pi, int32_t num_layers) {
  tkw_poc *poc = &pi->poc;
  const auto clamp_range = [](int32_t *start, int32_t *end, int64_t limit) {
    *end = static_cast<int32_t>(std::clamp<int64_t>(*end, 0, limit));
    *start = static_cast<int32_t>(std::clamp<int64_t>(*start, 0, *end));
  };
  clamp_range(&poc->layer_start, &poc->layer_end, std::max(num_layers, 0));
  clamp_range(&poc->res_start, &poc->res_end, max_resolutions(pi));
  clamp_range(&poc->comp_start, &poc->comp_end, pi->numcomps);
  clamp_range(&poc->prec_start, &poc->prec_end, pi->comp_step);
}

// ---------------------------------------------------------------- stepping through packets

int take_packet(pktiter *pi, int32_t layno, int32_t resno, int32_t compno, int32_t precno) {
  int16_t *entry =
      &pi->included[layno * pi->layer_step + resno * pi->res_step + compno * pi->comp_step + precno * pi->prec_step];
  if (*entry != 0) return 0;
  *entry = 1;
  pi->layno = layno;
  pi->resno = resno;
  pi->compno = compno;
  pi->precno = precno;
  return 1;
}

// Precincts of a resolution that the precinct loop of LRCP and RLCP visits.
int32_t precinct_limit(const pktiter *pi, int32_t compno, int32_t resno) {
  const pktiter_comp *comp = &pi->comps[compno];
  if (resno >= comp->numresolutions) return 0;
  const int32_t count = comp->resolutions[resno].pw * comp->resolutions[resno].ph;
  return pi->tile_parts_on ? std::min(pi->poc.prec_end, count) : count;
}

// Whether a position on the reference grid starts a precinct of the
// resolution along one axis: it lies on the precinct grid, or it is the
// tile's edge and the first precinct begins before the tile.
bool on_precinct_grid(int64_t v, int64_t tile_start, int64_t first_cell, int32_t sub, int32_t exp, int32_t level) {
  return v % (sub * pow2(exp + level)) == 0 || (v == tile_start && (first_cell * pow2(level)) % pow2(exp + level) != 0);
}

// The precinct of (compno, resno) that starts at (x, y), or -1.
int32_t precinct_at(const pktiter *pi, int32_t compno, int32_t resno, int64_t x, int64_t y) {
  const pktiter_comp *comp = &pi->comps[compno];
  if (resno >= comp->numresolutions) return -1;
  const pktiter_res *res = &comp->resolutions[resno];
  if (res->pw == 0 || res->ph == 0) return -1;
  const int32_t level = comp->numresolutions - 1 - resno;
  const int64_t sx = comp->dx * pow2(level);
  const int64_t sy = comp->dy * pow2(level);
  const int64_t trx0 = ceil_div(pi->tx0, sx);
  const int64_t try0 = ceil_div(pi->ty0, sy);
  if (trx0 == ceil_div(pi->tx1, sx) || try0 == ceil_div(pi->ty1, sy)) return -1;
  if (!on_precinct_grid(y, pi->ty0, try0, comp->dy, res->precinct_height_exp, level) ||
      !on_precinct_grid(x, pi->tx0, trx0, comp->dx, res->precinct_width_exp, level))
    return -1;
  const int64_t px =
      floor_div_pow2(ceil_div(x, sx), res->precinct_width_exp) - floor_div_pow2(trx0, res->precinct_width_exp);
  const int64_t py =
      floor_div_pow2(ceil_div(y, sy), res->precinct_height_exp) - floor_div_pow2(try0, res->precinct_height_exp);
  if (px < 0 || px >= res->pw || py < 0 || py >= res->ph) return -1;
  return static_cast<int32_t>(px + py * res->pw);
}

// The (component, resolution) pairs whose precincts a position loop looks for.
struct pair_range {
  int32_t comp_first, comp_last, res_first, res_last;
};

// Calls fn(component, resolution, level) for every pair of the range that has precincts.
template <typename Fn>
void for_each_pair(const pktiter *pi, const pair_range &pairs, Fn fn) {
  for (int32_t compno = pairs.comp_first; compno < pairs.comp_last; ++compno) {
    const pktiter_comp *comp = &pi->comps[compno];
    for (int32_t resno = pairs.res_first; resno < std::min(pairs.res_last, comp->numresolutions); ++resno) {
      const pktiter_res *res = &comp->resolutions[resno];
      if (res->pw != 0 && res->ph != 0) fn(comp, res, comp->numresolutions - 1 - resno);
    }
  }
}

int64_t next_multiple(int64_t v, int64_t step) { return v + step - v % step; }

// The next row below y on which a precinct of one of the pairs may start.
// Every pair's own grid is followed, so that components whose subsampling
// factors are not multiples of each other lose no precinct.
int64_t next_precinct_row(const pktiter *pi, const pair_range &pairs, int64_t y) {
  int64_t next = INT64_MAX;
  for_each_pair(pi, pairs, [&](const pktiter_comp *comp, const pktiter_res *res, int32_t level) {
    next = std::min(next, next_multiple(y, comp->dy * pow2(res->precinct_height_exp + level)));
  });
  return next;
}

// The next position right of x in row y at which a precinct of one of the
// pairs may start: only pairs with a precinct row at y count.
int64_t next_precinct_column(const pktiter *pi, const pair_range &pairs, int64_t x, int64_t y) {
  int64_t next = INT64_MAX;
  for_each_pair(pi, pairs, [&](const pktiter_comp *comp, const pktiter_res *res, int32_t level) {
    const int64_t try0 = ceil_div(pi->ty0, comp->dy * pow2(level));
    if (on_precinct_grid(y, pi->ty0, try0, comp->dy, res->precinct_height_exp, level))
      next = std::min(next, next_multiple(x, comp->dx * pow2(res->precinct_width_exp + level)));
  });
  return next;
}

void set_tile_window(pktiter *pi) {
  pi->poc.win_x0 = pi->tx0;
  pi->poc.win_x1 = pi->tx1;
  pi->poc.win_y0 = pi->ty0;
  pi->poc.win_y1 = pi->ty1;
}

// Begins a call of next: false when the element is exhausted; *resume tells
// whether the loops continue after the last packet.
bool begin_next(pktiter *pi, bool *resume) {
  if (pi->starting == ITER_EXHAUSTED) return false;
  *resume = pi->starting == ITER_RESUME;
  pi->starting = ITER_RESUME;
  return true;
}

int end_next(pktiter *pi) {
  pi->starting = ITER_EXHAUSTED;
  return 0;
}

// Each order runs its loops, outermost first. On a resumed call every loop
// starts at the current packet's value and the innermost one just after it.
struct loop_span {
  int32_t resume_at, start, end;
};

// The two layer-resolution orders, which differ only in which of those two
// loops is outside.
int next_layer_resolution_order(pktiter *pi, bool layer_outside) {
  bool resume = false;
  if (!begin_next(pi, &resume)) return 0;
  const tkw_poc &poc = pi->poc;
  const loop_span layers = {pi->layno, poc.layer_start, poc.layer_end};
  const loop_span resolutions = {pi->resno, poc.res_start, poc.res_end};
  const loop_span &outer = layer_outside ? layers : resolutions;
  const loop_span &inner = layer_outside ? resolutions : layers;
  for (int32_t o = resume ? outer.resume_at : outer.start; o < outer.end; ++o)
    for (int32_t i = resume ? inner.resume_at : inner.start; i < inner.end; ++i) {
      const int32_t l = layer_outside ? o : i, r = layer_outside ? i : o;
      for (int32_t c = resume ? pi->compno : poc.comp_start; c < poc.comp_end; ++c) {
        const int32_t first = resume ? pi->precno + 1 : poc.prec_start;
        resume = false;
        for (int32_t p = first; p < precinct_limit(pi, c, r); ++p)
          if (take_packet(pi, l, r, c, p)) return 1;
      }
    }
  return end_next(pi);
}

int next_lrcp(pktiter *pi) { return next_layer_resolution_order(pi, true); }

int next_rlcp(pktiter *pi) { return next_layer_resolution_order(pi, false); }

// The layer loop of the position orders, for the precinct at (x, y).
int take_layers(pktiter *pi, int32_t first, int32_t resno, int32_t compno, int64_t x, int64_t y) {
  const int32_t precno = precinct_at(pi, compno, resno, x, y);
  if (precno < 0) return 0;
  for (int32_t l = first; l < pi->poc.layer_end; ++l) {
    if (take_packet(pi, l, resno, compno, precno)) {
      pi->x = static_cast<int32_t>(x);
      pi->y = static_cast<int32_t>(y);
      return 1;
    }
  }
  return 0;
}

// Without tile-part windows a position order covers the tile's area.
void start_position_order(pktiter *pi) {
  if (pi->starting == ITER_START && !pi->tile_parts_on) set_tile_window(pi);
}

int next_rpcl(pktiter *pi) {
  start_position_order(pi);
  bool resume = false;
  if (!begin_next(pi, &resume)) return 0;
  const tkw_poc &poc = pi->poc;
  for (int32_t r = resume ? pi->resno : poc.res_start; r < poc.res_end; ++r) {
    const pair_range pairs = {poc.comp_start, poc.comp_end, r, r + 1};
    for (int64_t y = resume ? pi->y : poc.win_y0; y < poc.win_y1; y = next_precinct_row(pi, pairs, y))
      for (int64_t x = resume ? pi->x : poc.win_x0; x < poc.win_x1; x = next_precinct_column(pi, pairs, x, y))
        for (int32_t c = resume ? pi->compno : poc.comp_start; c < poc.comp_end; ++c) {
          const int32_t first = resume ? pi->layno + 1 : poc.layer_start;
          resume = false;
          if (take_layers(pi, first, r, c, x, y)) return 1;
        }
  }
  return end_next(pi);
}

int next_pcrl(pktiter *pi) {
  start_position_order(pi);
  bool resume = false;
  if (!begin_next(pi, &resume)) return 0;
  const tkw_poc &poc = pi->poc;
  const pair_range pairs = {poc.comp_start, poc.comp_end, poc.res_start, poc.res_end};
  for (int64_t y = resume ? pi->y : poc.win_y0; y < poc.win_y1; y = next_precinct_row(pi, pairs, y))
    for (int64_t x = resume ? pi->x : poc.win_x0; x < poc.win_x1; x = next_precinct_column(pi, pairs, x, y))
      for (int32_t c = resume ? pi->compno : poc.comp_start; c < poc.comp_end; ++c) {
        const int32_t res_end = std::min(poc.res_end, pi->comps[c].numresolutions);
        for (int32_t r = resume ? pi->resno : poc.res_start; r < res_end; ++r) {
          const int32_t first = resume ? pi->layno + 1 : poc.layer_start;
          resume = false;
          if (take_layers(pi, first, r, c, x, y)) return 1;
        }
      }
  return end_next(pi);
}

int next_cprl(pktiter *pi) {
  start_position_order(pi);
  bool resume = false;
  if (!begin_next(pi, &resume)) return 0;
  const tkw_poc &poc = pi->poc;
  for (int32_t c = resume ? pi->compno : poc.comp_start; c < poc.comp_end; ++c) {
    const int32_t res_end = std::min(poc.res_end, pi->comps[c].numresolutions);
    const pair_range pairs = {c, c + 1, poc.res_start, res_end};
    for (int64_t y = resume ? pi->y : poc.win_y0; y < poc.win_y1; y = next_precinct_row(pi, pairs, y))
      for (int64_t x = resume ? pi->x : poc.win_x0; x < poc.win_x1; x = next_precinct_column(pi, pairs, x, y))
        for (int32_t r = resume ? pi->resno : poc.res_start; r < res_end; ++r) {
          const int32_t first = resume ? pi->layno + 1 : poc.layer_start;
          resume = false;
          if (take_layers(pi, first, r, c, x, y)) return 1;
        }
  }
  return end_next(pi);
}

// ---------------------------------------------------------------- tile-part windows

// One letter's range in an element and its span and counter in the change record.
struct letter_range {
  int32_t *start, *end;
  int32_t span_start, span_end;
  int32_t *next;
};

letter_range range_of(char letter, pktiter *pi, tkw_poc *span) {
  tkw_poc *poc = &pi->poc;
  switch (letter) {
    case 'L':
      return {&poc->layer_start, &poc->layer_end, span->span_layer_start, span->span_layer_end, &span->next_layer};
    case 'R':
      return {&poc->res_start, &poc->res_end, span->span_res_start, span->span_res_end, &span->next_res};
    case 'C':
      return {&poc->comp_start, &poc->comp_end, span->span_comp_start, span->span_comp_end, &span->next_comp};
    default:
      return {&poc->prec_start, &poc->prec_end, span->span_prec_start, span->span_prec_end, &span->next_prec};
  }
}

// Steps of a counted letter (L, R, C, or the precincts of LRCP and RLCP) through a change's span.
int32_t letter_span(char letter, const tkw_poc *span) {
  switch (letter) {
    case 'L': return span->span_layer_end - span->span_layer_start;
    case 'R': return span->span_res_end - span->span_res_start;
    case 'C': return span->span_comp_end - span->span_comp_start;
    default: return span->span_prec_end - span->span_prec_start;
  }
}

void set_range(const letter_range &range, int32_t start, int32_t end) {
  *range.start = start;
  *range.end = end;
}

void take_whole_span(pktiter *pi, tkw_poc *span) {
  for (const char letter : {'L', 'R', 'C', 'P'}) {
    const letter_range range = range_of(letter, pi, span);
    set_range(range, range.span_start, range.span_end);
  }
  pi->poc.win_x0 = span->span_x_start;
  pi->poc.win_x1 = span->span_x_end;
  pi->poc.win_y0 = span->span_y_start;
  pi->poc.win_y1 = span->span_y_end;
}

// One step of a counted letter; *carry tells whether the letters inside it wrapped.
void step_counter(const letter_range &range, int tile_part_no, bool *carry) {
  int32_t &next = *range.next;
  if (tile_part_no == 0 || (*carry && next >= range.span_end)) {
    next = range.span_start;
  } else if (!*carry) {
    set_range(range, next - 1, next);
    return;
  } else {
    *carry = false;
  }
  set_range(range, next, next + 1);
  next += 1;
}

// One axis of the position windows over a change's span. A window holds one
// line of the union of every component's and resolution's precinct grid, so
// that the tile-parts together yield the precincts in the order of one run
// over the whole tile. When every grid step is a multiple of the smallest
// (equal subsampling factors), the lines are the multiples of that step.
struct window_axis {
  const pktiter *pi;
  bool vertical;
  int64_t step;      // the smallest grid step
  bool single_grid;  // every grid line lies on a multiple of the smallest step
  int32_t start, end;
};

window_axis axis_of(const pktiter *pi, const tkw_poc *span, bool vertical) {
  window_axis axis = {pi,
                      vertical,
                      clamp_step(vertical ? span->span_dy : span->span_dx),
                      true,
                      vertical ? span->span_y_start : span->span_x_start,
                      vertical ? span->span_y_end : span->span_x_end};
  if (pi != nullptr)
    for_each_grid_step(pi, vertical, [&](int64_t step) { axis.single_grid = axis.single_grid && step % axis.step == 0; });
  return axis;
}

// The first grid line after v.
int64_t next_line(const window_axis &axis, int64_t v) {
  if (axis.single_grid) return next_multiple(v, axis.step);
  int64_t next = INT64_MAX;
  for_each_grid_step(axis.pi, axis.vertical, [&](int64_t step) { next = std::min(next, next_multiple(v, step)); });
  return next;
}

// The last grid line before v, or the span's start.
int64_t line_before(const window_axis &axis, int64_t v) {
  const int64_t last = v - 1;
  if (axis.single_grid) return std::max<int64_t>(axis.start, last - last % axis.step);
  int64_t line = axis.start;
  for_each_grid_step(axis.pi, axis.vertical, [&](int64_t step) { line = std::max(line, last - last % step); });
  return line;
}

// Window that starts at v: up to the next grid line, within the span.
void window_from(const window_axis &axis, int32_t v, int32_t *w0, int32_t *w1) {
  *w0 = v;
  *w1 = static_cast<int32_t>(std::min<int64_t>(next_line(axis, v), axis.end));
}

// The window that ended at `next` (the last step's window).
void window_before(const window_axis &axis, int32_t next, int32_t *w0, int32_t *w1) {
  *w0 = static_cast<int32_t>(line_before(axis, next));
  *w1 = next;
}

// Windows of the axis, counted up to cap.
int64_t window_count(const window_axis &axis, int64_t cap) {
  if (axis.start >= axis.end) return 0;
  if (axis.single_grid) return std::min((int64_t{axis.end} - 1) / axis.step - axis.start / axis.step + 1, cap);
  int64_t count = 0;
  for (int64_t v = axis.start; v < axis.end && count < cap; v = next_line(axis, v)) ++count;
  return count;
}

bool is_position_order(tkw_prog_order order) {
  return order == TKW_PROG_RPCL || order == TKW_PROG_PCRL || order == TKW_PROG_CPRL;
}

// One step of the position windows of RPCL, PCRL and CPRL: x inside y.
void step_position(pktiter *pi, tkw_poc *span, int tile_part_no, bool *carry) {
  tkw_poc *poc = &pi->poc;
  const window_axis x = axis_of(pi, span, false);
  const window_axis y = axis_of(pi, span, true);
  if (tile_part_no == 0) {
    window_from(x, span->span_x_start, &poc->win_x0, &poc->win_x1);
    window_from(y, span->span_y_start, &poc->win_y0, &poc->win_y1);
  } else if (!*carry) {
    window_before(x, span->next_x, &poc->win_x0, &poc->win_x1);
    window_before(y, span->next_y, &poc->win_y0, &poc->win_y1);
    return;
  } else if (span->next_x < span->span_x_end) {
    window_from(x, span->next_x, &poc->win_x0, &poc->win_x1);
    window_before(y, span->next_y, &poc->win_y0, &poc->win_y1);
    *carry = false;
  } else {
    window_from(x, span->span_x_start, &poc->win_x0, &poc->win_x1);
    const bool row_left = span->next_y < span->span_y_end;
    window_from(y, row_left ? span->next_y : span->span_y_start, &poc->win_y0, &poc->win_y1);
    *carry = !row_left;
  }
  span->next_x = poc->win_x1;
  span->next_y = poc->win_y1;
}

}  // namespace

int pktiter_element_count(const j2k_tile_coding_params *tcp) { return std::clamp(tcp->last_poc + 1, 1, TKW_MAX_POCS); }

pktiter *pktiter_create_decode(tkw_image *image, j2k_coding_params *cp, int tileno) {
  pktiter *pi = create_elements(image, cp, tileno);
  if (pi == nullptr) return nullptr;
  j2k_tile_coding_params *tcp = j2k_tile_params(cp, tileno);
  for (int32_t k = 0; k < pktiter_element_count(tcp); ++k) {
    tkw_poc *poc = &pi[k].poc;
    pi[k].starting = ITER_START;
    if (tcp->pocs_on) {
      const tkw_poc &change = tcp->pocs[k];
      poc->res_start = change.res_start;
      poc->comp_start = change.comp_start;
      poc->layer_end = change.layer_end;
      poc->res_end = change.res_end;
      poc->comp_end = change.comp_end;
      poc->prog_order_used = change.prog_order_used;
    } else {
      poc->res_start = 0;
      poc->comp_start = 0;
      poc->layer_end = tcp->num_layers;
      poc->res_end = max_resolutions(&pi[k]);
      poc->comp_end = pi[k].numcomps;
      poc->prog_order_used = tcp->prog_order;
    }
    poc->layer_start = 0;
    poc->prec_start = 0;
    poc->prec_end = pi[k].comp_step;
    clamp_ranges(&pi[k], tcp->num_layers);
  }
  return pi;
}

pktiter *pktiter_create_encode(tkw_image *image, j2k_coding_params *cp, int tileno, tkw_t2_mode mode) {
  pktiter *pi = create_elements(image, cp, tileno);
  if (pi == nullptr) return nullptr;
  j2k_tile_coding_params *tcp = j2k_tile_params(cp, tileno);
  const bool follow_changes = tcp->pocs_on && (cp->cinema_mode != TKW_CINEMA_OFF || mode == TKW_T2_FINAL_PASS);
  const int32_t max_res = max_resolutions(pi);
  for (int32_t k = 0; k < pktiter_element_count(tcp); ++k) {
    set_smallest_steps(&pi[k]);
    tkw_poc *span = &tcp->pocs[k];
    // Every element honours the tile-part windows: an element that ignored
    // them would put its packets into tile-parts out of progression order.
    pi[k].tile_parts_on = cp->tile_parts_on;
    if (follow_changes) {
      span->span_comp_start = std::clamp(span->comp_start, 0, pi[k].numcomps);
      span->span_comp_end = std::clamp(span->comp_end, 0, pi[k].numcomps);
      span->span_res_start = std::clamp(span->res_start, 0, max_res);
      span->span_res_end = std::clamp(span->res_end, 0, max_res);
      // Every change starts at layer 0, as the decoder reads it: layers that
      // earlier changes already sent are skipped through the shared table.
      span->span_layer_start = 0;
      span->span_layer_end = std::clamp(span->layer_end, 0, std::max(tcp->num_layers, 0));
      span->prog_order_used = span->prog_order;
    } else {
      span->span_comp_start = 0;
      span->span_comp_end = pi[k].numcomps;
      span->span_res_start = 0;
      span->span_res_end = max_res;
      span->span_layer_start = 0;
      span->span_layer_end = std::max(tcp->num_layers, 0);
      span->prog_order_used = tcp->prog_order;
    }
    span->span_prec_start = 0;
    span->span_prec_end = pi[k].comp_step;
    span->span_x_start = pi[k].tx0;
    span->span_x_end = pi[k].tx1;
    span->span_y_start = pi[k].ty0;
    span->span_y_end = pi[k].ty1;
    span->span_dx = pi[k].dx;
    span->span_dy = pi[k].dy;
  }
  return pi;
}

int pktiter_init_tile_part(pktiter *pi, j2k_coding_params *cp, int tileno, int pino, int tile_part_no, int split_pos,
                           tkw_t2_mode mode, int tile_part_count) {
  j2k_tile_coding_params *tcp = j2k_tile_params(cp, tileno);
  tkw_poc *span = &tcp->pocs[pino];
  pktiter *element = &pi[pino];
  element->starting = ITER_START;
  element->poc.prog_order_used = span->prog_order_used;
  if (span->prog_order_used == TKW_PROG_UNKNOWN) return 1;
  if (span->prog_order_used < TKW_PROG_LRCP || span->prog_order_used > TKW_PROG_CPRL) return 0;
  const bool windows = cp->tile_parts_on && (cp->cinema_mode != TKW_CINEMA_OFF || mode != TKW_T2_RATE_TRIAL);
  if (windows && tile_part_no >= tile_part_count) return 0;
  take_whole_span(element, span);
  if (windows) {
    const char *name = j2k_prog_order_name(span->prog_order_used);
    const int last_letter = std::min(split_pos, 3);
    bool carry = true;
    for (int i = last_letter; i >= 0; --i) {
      if (name[i] == 'P' && is_position_order(span->prog_order_used))
        step_position(element, span, tile_part_no, &carry);
      else
        step_counter(range_of(name[i], element, span), tile_part_no, &carry);
    }
    // Tile-parts beyond the distinct combinations would repeat earlier ones:
    // they stay empty. When the tile-parts are fewer than the combinations,
    // the last one takes every packet left, so that none is lost.
    // Counted one beyond the tile-parts: enough for both tests below.
    const int64_t distinct = pktiter_count_windows(element, span, last_letter, int64_t{tile_part_count} + 1);
    if (tile_part_no >= distinct)
      element->poc.layer_end = element->poc.layer_start;
    else if (tile_part_no == tile_part_count - 1 && tile_part_count < distinct)
      take_whole_span(element, span);
  }
  clamp_ranges(element, tcp->num_layers);
  return 0;
}

int64_t pktiter_count_windows(const pktiter *element, const tkw_poc *span, int split_pos, int64_t cap) {
  const char *name = j2k_prog_order_name(span->prog_order_used);
  int64_t count = 1;
  const auto multiply = [&](int64_t factor) { count = std::min(count * std::min(factor, cap), cap); };
  for (int i = 0; i <= split_pos && name[i] != '\0'; ++i) {
    if (name[i] == 'P' && is_position_order(span->prog_order_used)) {
      multiply(window_count(axis_of(element, span, false), cap));
      multiply(window_count(axis_of(element, span, true), cap));
    } else {
      multiply(std::max(letter_span(name[i], span), 0));
    }
  }
  return count;
}

int pktiter_next(pktiter *pi) {
  switch (pi->poc.prog_order_used) {
    case TKW_PROG_LRCP:
      return next_lrcp(pi);
    case TKW_PROG_RLCP:
      return next_rlcp(pi);
    case TKW_PROG_RPCL:
      return next_rpcl(pi);
    case TKW_PROG_PCRL:
      return next_pcrl(pi);
    case TKW_PROG_CPRL:
      return next_cprl(pi);
    default:
      return 0;
  }
}

void pktiter_destroy(pktiter *pi, j2k_coding_params *, int) {
  if (pi == nullptr) return;
  release_elements(pi);
}
