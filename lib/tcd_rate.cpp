// Layer formation: which coding passes of each code-block go into each quality
// layer, chosen by rate-distortion slope against a byte budget or a PSNR
// target, or from a fixed plan of bit-planes per layer, resolution and band.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "t2.h"
#include "tarnwick.h"
#include "tcd.h"
#include "threads.h"

namespace {

// Calls visit(cblk) for every code-block of one tile-component.
template <typename Visit>
void for_each_cblk_of(tcd_tilec *tilec, Visit visit) {
  for (int resno = 0; resno < tilec->numresolutions; ++resno) {
    tcd_res *res = &tilec->resolutions[resno];
    for (int bandno = 0; bandno < res->numbands; ++bandno) {
      tcd_band *band = &res->bands[bandno];
      for (int precno = 0; precno < res->pw * res->ph; ++precno) {
        tcd_prec *prec = &band->precincts[precno];
        for (int cblkno = 0; cblkno < prec->cw * prec->ch; ++cblkno) visit(&prec->cblks.enc[cblkno], resno, bandno);
      }
    }
  }
}

// Bytes and distortion decrease of passes [0, n) of a code-block.
int32_t rate_before(const tcd_cblk_enc *cblk, int n) { return n == 0 ? 0 : cblk->passes[n - 1].rate; }
double dist_before(const tcd_cblk_enc *cblk, int n) { return n == 0 ? 0.0 : cblk->passes[n - 1].dist; }

// Gives layer layno of the code-block passes [s, n) with their bytes; returns the layer record.
tcd_layer *assign_passes(tcd_cblk_enc *cblk, int layno, int s, int n) {
  tcd_layer *layer = &cblk->layers[layno];
  layer->pass_count = n - s;
  if (layer->pass_count == 0) return layer;
  layer->len = rate_before(cblk, n) - rate_before(cblk, s);
  layer->data = cblk->data + rate_before(cblk, s);
  return layer;
}

// The thresholds that lead a code-block through the same choices as the
// threshold it was last formed at, and so to the same passes: those above
// `above` and up to `upto`.
struct threshold_span {
  double above, upto;
  bool known;

  bool holds(double threshold) const { return known && threshold > above && threshold <= upto; }
};

// Passes the code-block takes when every pass whose slope reaches the
// threshold counts; span receives the thresholds that make the same choices.
// A pass without bytes counts whatever the threshold (when it lowers the
// distortion), and so does never a NaN slope.
int passes_at_threshold(const tcd_cblk_enc *cblk, double threshold, threshold_span &span) {
  span = {-DBL_MAX, DBL_MAX, true};
  int n = cblk->passes_in_layers;
  for (int passno = n; passno < cblk->passes_coded; ++passno) {
    const int32_t dr = cblk->passes[passno].rate - rate_before(cblk, n);
    const double dd = cblk->passes[passno].dist - dist_before(cblk, n);
    if (dr == 0) {
      if (dd != 0.0) n = passno + 1;
      continue;
    }
    const double slope = dd / dr;
    if (slope >= threshold) {
      n = passno + 1;
      span.upto = std::min(span.upto, slope);
    } else if (!std::isnan(slope)) {
      span.above = std::max(span.above, slope);
    }
  }
  return n;
}

// Largest squared error of the tile, and its least and greatest pass slopes;
// also counts the tile's samples.
struct slope_range {
  double least = DBL_MAX;
  double greatest = 0.0;
  double max_squared_error = 0.0;
};

slope_range scan_slopes(tcd_tile *tile, const tkw_image *image) {
  slope_range range;
  tile->nbpix = 0;
  for (int compno = 0; compno < tile->numcomps; ++compno) {
    tcd_tilec *tilec = &tile->comps[compno];
    tilec->nbpix = 0;
    for_each_cblk_of(tilec, [&](tcd_cblk_enc *cblk, int, int) {
      for (int passno = 0; passno < cblk->passes_coded; ++passno) {
        const int32_t dr = cblk->passes[passno].rate - rate_before(cblk, passno);
        if (dr == 0) continue;
        const double slope = (cblk->passes[passno].dist - dist_before(cblk, passno)) / dr;
        if (slope < range.least) range.least = slope;
        if (slope > range.greatest) range.greatest = slope;
      }
      const int32_t area = (cblk->x1 - cblk->x0) * (cblk->y1 - cblk->y0);
      tile->nbpix += area;
      tilec->nbpix += area;
    });
    const double peak = std::ldexp(1.0, image->components[compno].precision) - 1.0;  // 2^precision exactly
    range.max_squared_error += peak * peak * tilec->nbpix;
  }
  return range;
}

// Room a rate trial of layer layno may fill: the layer's budget, within the buffer.
int trial_length(const j2k_tile_coding_params *tcp, int layno, int len) {
  const float budget = tcp->layer_rates[layno];
  if (budget == 0.0f) return len;
  const double limit = std::ceil(budget);
  return limit < len ? static_cast<int>(limit) : len;
}

// Distortion decrease reached by layers 0 to layno with layer layno as formed now.
double reached_disto(const tcd_tile *tile, const double *cumulative, int layno) {
  return layno == 0 ? tile->layer_disto[0] : cumulative[layno - 1] + tile->layer_disto[layno];
}

// Forms layer layno of one code-block at the threshold; span receives the
// thresholds that would form it alike.
void form_block(tcd_cblk_enc *cblk, int layno, double threshold, bool final, threshold_span &span) {
  if (layno == 0) cblk->passes_in_layers = 0;
  const int s = cblk->passes_in_layers;
  const int n = passes_at_threshold(cblk, threshold, span);
  tcd_layer *layer = assign_passes(cblk, layno, s, n);
  layer->disto = layer->pass_count == 0 ? 0.0 : dist_before(cblk, n) - dist_before(cblk, s);
  if (final) cblk->passes_in_layers = n;
}

// count values, zeroed, released with their owner; null when they could not
// be allocated (or count is 0). Up to kLocal values live inside the object,
// the rest come from the memory helpers: a tile of a few code-blocks then
// makes no allocation.
template <typename T, int64_t kLocal>
class helper_array {
  static_assert(std::is_trivial_v<T>, "values are cleared with memset");

 public:
  explicit helper_array(int64_t count) {
    if (count > 0 && count <= kLocal) {
      data_ = local_;
      std::memset(local_, 0, static_cast<size_t>(count) * sizeof(T));
    } else if (count > 0 && count <= INT32_MAX / static_cast<int64_t>(sizeof(T))) {
      data_ = static_cast<T *>(qrlmem_calloc(static_cast<int32_t>(count), sizeof(T)));
    }
  }
  ~helper_array() {
    if (data_ != local_) qrlmem_free(data_);
  }
  helper_array(const helper_array &) = delete;
  helper_array &operator=(const helper_array &) = delete;

  T *get() const { return data_; }

 private:
  T *data_ = nullptr;
  T local_[kLocal];
};

int64_t code_block_count(tcd_tile *tile) {
  int64_t count = 0;
  for (int compno = 0; compno < tile->numcomps; ++compno)
    for_each_cblk_of(&tile->comps[compno], [&count](tcd_cblk_enc *, int, int) { ++count; });
  return count;
}

// What the threshold searches of a tile keep: its code-blocks in coding
// order and the span of each, and the formations (the passes each block
// gives the layer) of the last trial that fitted, the last that did not and
// the one being tried. A trial of a formation met before gives the outcome
// it gave then, so that tier-2 runs only for formations not yet tried; once
// the bisection's thresholds lie closer than the slopes of any pass, each
// trial repeats one of the two.
class search_memory {
 public:
  explicit search_memory(tcd_tile *tile)
      : count_(code_block_count(tile)), blocks_(count_), spans_(count_), formations_(3 * count_), pending_(count_) {
    tcd_cblk_enc **next = blocks_.get();
    for (int compno = 0; next != nullptr && compno < tile->numcomps; ++compno)
      for_each_cblk_of(&tile->comps[compno], [&next](tcd_cblk_enc *cblk, int, int) { *next++ = cblk; });
    fitted_ = formations_.get();
    overflowed_ = fitted_ + count_;
    trying_ = overflowed_ + count_;
  }

  bool ready() const { return count_ == 0 || (blocks_.get() && spans_.get() && formations_.get() && pending_.get()); }
  // Forgets the spans and trials of the layer searched before.
  void start_layer() {
    for (int64_t k = 0; k < count_; ++k) spans_.get()[k].known = false;
    fitted_known_ = overflowed_known_ = false;
  }

  // Forms layer layno of every block at the threshold; a block whose span
  // holds the threshold keeps the layer it was given last, which the
  // threshold would give it again. The others are formed side by side on the
  // threads when there are enough of them to outweigh waking the threads.
  void form_layer(tcd_tile *tile, int layno, double threshold) {
    tcd_cblk_enc *const *blocks = blocks_.get();
    threshold_span *spans = spans_.get();
    int32_t *pending = pending_.get();
    int64_t pending_count = 0;
    for (int64_t k = 0; k < count_; ++k) {
      if (!spans[k].holds(threshold)) pending[pending_count++] = static_cast<int32_t>(k);
    }
    const auto form = [&](int64_t j) { form_block(blocks[pending[j]], layno, threshold, false, spans[pending[j]]); };
    if (pending_count >= kBlocksWorthThreads) {
      threads_for_each(0, pending_count, kBlocksPerTask, form);
    } else {
      for (int64_t j = 0; j < pending_count; ++j) form(j);
    }
    // Summed in coding order, so that the total never depends on the threads.
    tile->layer_disto[layno] = 0.0;
    for (int64_t k = 0; k < count_; ++k) tile->layer_disto[layno] += blocks[k]->layers[layno].disto;
  }

  // Whether layer layno as formed now fits, by its earlier trial or by trial(), which runs tier-2.
  template <class Trial>
  bool fits(int layno, Trial trial) {
    for (int64_t k = 0; k < count_; ++k) trying_[k] = blocks_.get()[k]->layers[layno].pass_count;
    if (fitted_known_ && same_formation(trying_, fitted_)) return true;
    if (overflowed_known_ && same_formation(trying_, overflowed_)) return false;
    const bool fitted = trial();
    std::swap(trying_, fitted ? fitted_ : overflowed_);
    (fitted ? fitted_known_ : overflowed_known_) = true;
    return fitted;
  }

 private:
  // Code-blocks one task of layer formation takes, and the fewest formed on the threads.
  static constexpr int64_t kBlocksPerTask = 64;
  static constexpr int64_t kBlocksWorthThreads = 512;

  bool same_formation(const int32_t *a, const int32_t *b) const { return std::equal(a, a + count_, b); }

  // Code-blocks whose records the search keeps inside itself.
  static constexpr int64_t kLocalBlocks = 64;

  int64_t count_;
  helper_array<tcd_cblk_enc *, kLocalBlocks> blocks_;
  helper_array<threshold_span, kLocalBlocks> spans_;
  helper_array<int32_t, 3 * kLocalBlocks> formations_;  // fitted, overflowed and trying
  helper_array<int32_t, kLocalBlocks> pending_;         // the blocks a formation has to form
  int32_t *fitted_, *overflowed_, *trying_;
  bool fitted_known_ = false, overflowed_known_ = false;
};

struct layer_search {
  tcd_coder *tcd;
  t2_coder *t2;
  uint8_t *dest;
  int maxlen;
  double disto_target;
  const double *cumulative;
  search_memory *memory;
};

bool run_trial(const layer_search &search, int layno) {
  tcd_coder *tcd = search.tcd;
  return t2_write_packets(search.t2, tcd->tileno, tcd->tile, layno + 1, search.dest, search.maxlen, nullptr,
                          tcd->tile_part_no, tcd->split_pos, tcd->poc_no, TKW_T2_RATE_TRIAL,
                          tcd->tile_part_count) != TCD_PACKETS_DO_NOT_FIT;
}

bool trial_fits(const layer_search &search, int layno) {
  return search.memory->fits(layno, [&] { return run_trial(search, layno); });
}

// Whether layer layno formed at the threshold stays short of its target: below
// the distortion target, or within the byte budget; a quality layer that does
// not fit the cinema budget never is.
bool short_of_target(const layer_search &search, int layno) {
  tcd_coder *tcd = search.tcd;
  const j2k_coding_params *cp = tcd->cp;
  if (cp->alloc_by_quality == 0) return trial_fits(search, layno);
  if (cp->cinema_mode != TKW_CINEMA_OFF && !trial_fits(search, layno)) return false;
  return reached_disto(tcd->tile, search.cumulative, layno) < search.disto_target;
}

// The state of a threshold bisection. Each step depends on nothing else, so
// once a step leaves it as it was every later step would too.
struct bisection {
  double lo, hi, kept;
  bool operator==(const bisection &other) const { return lo == other.lo && hi == other.hi && kept == other.kept; }
};

// Bisects the slope threshold of layer layno over at most 128 steps, ending
// early once the bisection no longer moves.
double search_threshold(const layer_search &search, int layno, double lo, double hi) {
  bisection state{lo, hi, 0.0};
  double threshold = 0.0;
  for (int step = 0; step < 128; ++step) {
    const bisection before = state;
    threshold = (state.lo + state.hi) * 0.5;
    search.memory->form_layer(search.tcd->tile, layno, threshold);
    if (short_of_target(search, layno)) {
      state.hi = threshold;
      state.kept = threshold;
    } else {
      state.lo = threshold;
    }
    if (state == before) break;
  }
  return state.kept == 0.0 ? threshold : state.kept;
}

bool layer_is_searched(const j2k_coding_params *cp, const j2k_tile_coding_params *tcp, int layno) {
  return (cp->alloc_by_rate == 1 && tcp->layer_rates[layno] > 0.0f) ||
         (cp->alloc_by_quality == 1 && tcp->layer_distortions[layno] > 0.0f);
}

// Bit-planes of band bandno at resolution resno that the fixed plan gives layer layno.
int planned_bitplanes(const j2k_coding_params *cp, int layno, int numresolutions, int resno, int bandno,
                      int precision) {
  if (cp->alloc_matrix == nullptr) return 0;
  const int32_t entry = cp->alloc_matrix[layno * numresolutions * 3 + resno * 3 + bandno];
  return static_cast<int>(entry * precision * 0.0625);
}

// New bit-planes of layer layno for a code-block whose first imsb planes hold nothing.
int fixed_layer_bitplanes(const j2k_coding_params *cp, int layno, int numres, int resno, int bandno, int precision,
                          int imsb) {
  const int plan = planned_bitplanes(cp, layno, numres, resno, bandno, precision);
  if (layno == 0) return imsb < plan ? plan - imsb : 0;
  const int previous = planned_bitplanes(cp, layno - 1, numres, resno, bandno, precision);
  int v = plan - previous;
  if (imsb >= previous) {
    v -= imsb - previous;
    if (v < 0) v = 0;
  }
  return v;
}

// Passes reached after adding v bit-planes to s passes, kept within the passes coded.
int passes_after_bitplanes(int s, int v, int passes_coded) {
  int n;
  if (s == 0)
    n = v != 0 ? 3 * v - 2 : 0;
  else
    n = s + 3 * v;
  if (n > passes_coded) n = passes_coded;
  return n < s ? s : n;
}

}  // namespace

void tcd_convert_layer_rates(tcd_tile *tile, j2k_tile_coding_params *tcp, tkw_image *image, j2k_coding_params *cp,
                             int tile_part_count, int first_tile) {
  const tkw_image_comp *comp0 = &image->components[0];
  const int64_t tile_bits = static_cast<int64_t>(tile->x1 - tile->x0) * image->numcomps *
                            static_cast<int64_t>(tile->y1 - tile->y0) * comp0->precision;
  for (int layno = 0; layno < tcp->num_layers; ++layno) {
    float &rate = tcp->layer_rates[layno];
    if (rate == 0.0f) continue;
    double budget =
        static_cast<double>(tile_bits) / (static_cast<double>(rate) * 8 * comp0->subsampling_x * comp0->subsampling_y);
    if (cp->tile_parts_on) budget -= (tile_part_count - 1) * 14 / tcp->num_layers;
    rate = static_cast<float>(budget);
    if (rate != 0.0f) {
      if (layno > 0) {
        const double previous = tcp->layer_rates[layno - 1];
        if (rate < previous + 10) rate = static_cast<float>(previous + 20);
      } else if (rate < 30) {
        rate = 30;
      }
      if (first_tile && layno == tcp->num_layers - 1) rate = static_cast<float>(static_cast<double>(rate) - 2);
    }
  }
}

void tcd_form_layer(tcd_coder *tcd, int layno, double threshold, int final) {
  tcd_tile *tile = tcd->tile;
  tile->layer_disto[layno] = 0.0;
  for (int compno = 0; compno < tile->numcomps; ++compno) {
    for_each_cblk_of(&tile->comps[compno], [&](tcd_cblk_enc *cblk, int, int) {
      threshold_span span;
      form_block(cblk, layno, threshold, final != 0, span);
      tile->layer_disto[layno] += cblk->layers[layno].disto;
    });
  }
}

int tcd_allocate_rate(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info) {
  tcd_tile *tile = tcd->tile;
  j2k_tile_coding_params *tcp = tcd->tcp;
  const slope_range range = scan_slopes(tile, tcd->image);
  if (!j2k_index_tile_distortion(cstr_info, tcd->tileno, tile->nbpix, tile->disto, tcp->num_layers)) return 0;
  double cumulative[TKW_MAX_LAYERS] = {};
  // Made for the first layer searched: layers formed at the least slope need none.
  std::optional<search_memory> memory;
  for (int layno = 0; layno < tcp->num_layers; ++layno) {
    double threshold = range.least;
    if (layer_is_searched(tcd->cp, tcp, layno)) {
      if (!memory) memory.emplace(tile);
      if (!memory->ready()) return 0;
      memory->start_layer();
      layer_search search{tcd, t2_create(tcd->codec, tcd->image, tcd->cp), dest, trial_length(tcp, layno, len),
                          0.0, cumulative, &*memory};
      if (search.t2 == nullptr) return 0;
      search.disto_target =
          tile->disto - range.max_squared_error / std::pow(10.0, tcp->layer_distortions[layno] * double{0.1f});
      threshold = search_threshold(search, layno, range.least, range.greatest);
      t2_destroy(search.t2);
    }
    j2k_index_layer_threshold(cstr_info, tcd->tileno, layno, threshold);
    tcd_form_layer(tcd, layno, threshold, 1);
    cumulative[layno] = reached_disto(tile, cumulative, layno);
  }
  return 1;
}

void tcd_form_layer_fixed(tcd_coder *tcd, int layno, int final) {
  tcd_tile *tile = tcd->tile;
  for (int compno = 0; compno < tile->numcomps; ++compno) {
    tcd_tilec *tilec = &tile->comps[compno];
    const int precision = tcd->image->components[compno].precision;
    for_each_cblk_of(tilec, [&](tcd_cblk_enc *cblk, int resno, int bandno) {
      const int imsb = precision - cblk->numbps;
      const int v = fixed_layer_bitplanes(tcd->cp, layno, tilec->numresolutions, resno, bandno, precision, imsb);
      if (layno == 0) cblk->passes_in_layers = 0;
      const int s = cblk->passes_in_layers;
      const int n = passes_after_bitplanes(s, v, cblk->passes_coded);
      assign_passes(cblk, layno, s, n);
      if (final) cblk->passes_in_layers = n;
    });
  }
}

void tcd_form_layers_fixed(tcd_coder *tcd) {
  for (int layno = 0; layno < tcd->tcp->num_layers; ++layno) tcd_form_layer_fixed(tcd, layno, 1);
}
