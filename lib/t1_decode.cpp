// Tier-1 code-block decoding and its placement into the tile-component.

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "t1_variants.h"
#include "tarnwick.h"

namespace {

// How a code-block's planes are decoded. Most blocks fit 32-bit samples
// whole (planes, the ROI shift included, at most T1_MAX_PLANES) and are shifted
// down for the region of interest after decoding. Blocks whose ROI shift
// raises them past that are decoded wide: a sample that becomes significant in
// a plane at or above the shift is a region-of-interest sample, built already
// shifted down and marked with T1_ROI_MARK; any other sample lies below 2^(s+1)
// and is built as it is.
struct t1_block_planes {
  int planes;     // planes from the first one decoded, the ROI shift included
  int roi_shift;  // s
  bool wide;
};

// Blocks decoded whole need at most T1_MAX_PLANES planes; the wide path
// holds a shifted magnitude below the mark, of at most T1_MAX_PLANES - 1 planes.
bool t1_is_wide_block(int numbps, int roi_shift) { return int64_t{roi_shift} + numbps > T1_MAX_PLANES; }
bool t1_planes_fit(int numbps, int roi_shift) {
  return !t1_is_wide_block(numbps, roi_shift) || numbps <= T1_MAX_PLANES - 1;
}

constexpr int32_t T1_ROI_MARK = 0x40000000;
constexpr int32_t T1_WIDE_MAGNITUDE = T1_ROI_MARK - 1;
// Deepest plane of a sample outside the region of interest on the wide path:
// 3 x 2^28 and its refinements stay below the mark.
constexpr int T1_WIDE_PLAIN_PLANES = 29;

// What significance and refinement in plane p give. Samples carry one
// fractional bit, so a sample found significant becomes +-3 x 2^p and a
// refinement moves it by 2^p. On the wide path a region-of-interest sample
// moves by 2^(p - s) instead; in plane s - 1 a refinement bit of 0 takes the
// half away from its shifted magnitude, and lower planes leave it as it is.
struct t1_plane_steps {
  int32_t midpoint;
  int32_t half;
  int32_t roi_up, roi_down;
};

t1_plane_steps t1_steps_of_plane(int p, const t1_block_planes &block) {
  if (!block.wide) return {3 << p, 1 << p, 0, 0};
  const int s = block.roi_shift;
  const int32_t half = p < T1_WIDE_PLAIN_PLANES ? 1 << p : 0;
  if (p >= s) return {T1_ROI_MARK | 3 << (p - s), half, 1 << (p - s), -(1 << (p - s))};
  // A plain sample this high cannot come from a region-of-interest encode:
  // it is kept at zero, marked so that refinement leaves it there.
  const int32_t midpoint = p < T1_WIDE_PLAIN_PLANES ? 3 << p : T1_ROI_MARK;
  return {midpoint, half, 0, p == s - 1 ? -1 : 0};
}

// Decoder policy for one pass. The samples are built in sign-magnitude form
// (sign in the top bit), so that a refinement only adds to the magnitude, and
// held by stripe column, so that the passes step to the next row and column
// by constants. Raw reads plain bits instead of MQ decisions.
template <bool Raw, bool Wide>
struct t1_block_decoder {
  static constexpr bool samples_by_column = true;
  static constexpr bool refines_whole_columns = true;
  mq_decoder_registers r;  // its coder record also holds the contexts
  raw_reader raw;
  t1_plane_steps steps;

  t1_block_decoder(t1_coder *t1, const t1_plane_steps &plane_steps)
      : r{0, 0, 0, t1->mq}, raw{}, steps(plane_steps) {
    if (Raw) {
      raw = *t1->raw;
    } else {
      r = mq_load_decoder(t1->mq);
    }
  }
  void store(t1_coder *t1) const {
    if (Raw) {
      *t1->raw = raw;
    } else {
      mq_store_decoder(r);
    }
  }

  [[gnu::always_inline]] int decide(int context) {
    return Raw ? raw_decode_bit(&raw) : mq_decode_in(r, r.mq->contexts + context);
  }

  [[gnu::always_inline]] int significance(int context, int32_t &) { return decide(context); }
  [[gnu::always_inline]] int sign(int context, int prediction, int32_t &sample) {
    const int negative = Raw ? decide(context) : decide(context) ^ prediction;
    sample = static_cast<int32_t>(static_cast<uint32_t>(steps.midpoint) | static_cast<uint32_t>(negative) << 31);
    return negative;
  }
  [[gnu::always_inline]] void refine(int context, int32_t &sample) {
    const int up = decide(context);
    if (Wide && (sample & T1_ROI_MARK) != 0) {
      sample += up ? steps.roi_up : steps.roi_down;
    } else {
      sample += up ? steps.half : -steps.half;
    }
  }
  [[gnu::always_inline]] int run(const int32_t *, int) {
    if (!decide(T1_CTX_RUN)) return -1;
    const int high = decide(T1_CTX_UNIFORM);
    return (high << 1) | decide(T1_CTX_UNIFORM);
  }
};

template <bool Raw, bool Wide>
void t1_decode_pass(t1_coder *t1, int type, const t1_plane_steps &steps, int orient, int mode) {
  t1_block_decoder<Raw, Wide> coder(t1, steps);
  t1_code_pass_in_variant(t1, coder, type, orient, (mode & TKW_MODE_VSC) != 0);
  if (!Raw && type == T1_PASS_CLEANUP && (mode & TKW_MODE_SEGMARK) != 0) {
    for (int k = 0; k < 4; ++k) coder.decide(T1_CTX_UNIFORM);
  }
  coder.store(t1);
}

void t1_decode_plane_pass(t1_coder *t1, bool raw, int type, int plane, const t1_block_planes &block, int orient,
                          int mode) {
  const t1_plane_steps steps = t1_steps_of_plane(plane, block);
  if (block.wide) {
    raw ? t1_decode_pass<true, true>(t1, type, steps, orient, mode)
        : t1_decode_pass<false, true>(t1, type, steps, orient, mode);
  } else {
    raw ? t1_decode_pass<true, false>(t1, type, steps, orient, mode)
        : t1_decode_pass<false, false>(t1, type, steps, orient, mode);
  }
}

// Turns the decoded samples from sign-magnitude form into plain integers,
// dropping the region-of-interest mark of the wide path.
void t1_from_sign_magnitude(t1_coder *t1, bool wide) {
  int32_t *data = t1->data;
  const int64_t count = static_cast<int64_t>(t1->w) * t1->h;
  const int32_t magnitude_bits = wide ? T1_WIDE_MAGNITUDE : INT32_MAX;
  for (int64_t i = 0; i < count; ++i) {
    const int32_t magnitude = data[i] & magnitude_bits;
    data[i] = data[i] < 0 ? -magnitude : magnitude;
  }
}

bool t1_segment_inside_data(const tcd_cblk_dec *cblk, const tcd_seg *seg) {
  return seg->data_index >= 0 && seg->len >= 0 && static_cast<int64_t>(seg->data_index) + seg->len <= cblk->len;
}

// Integer magnitude at least 2^shift: moved down by the region-of-interest
// shift (samples carry one fractional bit here).
int32_t t1_roi_down_shift(int32_t sample, int shift) {
  if (shift <= 0 || shift >= T1_MAX_PLANES) return sample;
  const int32_t magnitude = sample < 0 ? -sample : sample;
  if (magnitude < (int32_t{2} << shift)) return sample;
  return sample < 0 ? -(magnitude >> shift) : magnitude >> shift;
}

// Stores the decoded samples, held by stripe column, through convert(value)
// (a cell value, or a float given as its bits), row after row of cells; the
// block's size is held in locals, as the stores could otherwise reach the
// coder record.
template <class Convert>
void t1_store_samples(const t1_coder *t1, int32_t *cells, int32_t row, int roi_shift, Convert convert) {
  const int32_t w = t1->w;
  const int32_t h = t1->h;
  const int32_t *data = t1->data;
  for (int32_t y = 0; y < h; y += 4) {
    const int32_t rows = h - y < 4 ? h - y : 4;
    const int32_t *stripe = data + static_cast<int64_t>(y) * w;
    for (int32_t j = 0; j < rows; ++j) {
      int32_t *out = cells + static_cast<int64_t>(y + j) * row;
      for (int32_t i = 0; i < w; ++i) out[i] = convert(t1_roi_down_shift(stripe[i * rows + j], roi_shift));
    }
  }
}

// The sample scaled by the step in double, rounded to float, given as its bits.
int32_t t1_scaled(int32_t value, float stepsize) {
  const float scaled = static_cast<float>(value * static_cast<double>(stepsize));
  int32_t bits;
  std::memcpy(&bits, &scaled, sizeof bits);
  return bits;
}

#if defined(__SSE2__)
// Four cells at once as the conversions give them one by one: halved
// towards zero, or scaled by the step in double and rounded to float.
struct t1_halved4 {
  __m128i operator()(__m128i v) const { return _mm_srai_epi32(_mm_add_epi32(v, _mm_srli_epi32(v, 31)), 1); }
};
struct t1_scaled4 {
  __m128d step;
  __m128i operator()(__m128i v) const {
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(v), step));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)), step));
    return _mm_castps_si128(_mm_movelh_ps(low, high));
  }
};

// Columns of a stripe turned into rows at a time, in a scratch.
constexpr int32_t T1_STORE_CHUNK = 64;

// Sets `count` (a multiple of four) columns of a stripe of `rows` rows out
// as rows in the scratch, T1_STORE_CHUNK apart: a full stripe four columns
// at a time, their 4 x 4 samples transposed; a short one sample by sample.
void t1_stripe_to_rows(const int32_t *columns, int32_t rows, int32_t count, int32_t *scratch) {
  if (rows < 4) {
    for (int32_t j = 0; j < rows; ++j) {
      for (int32_t x = 0; x < count; ++x) scratch[j * T1_STORE_CHUNK + x] = columns[x * rows + j];
    }
    return;
  }
  const auto *column = reinterpret_cast<const __m128i *>(columns);
  auto *out = reinterpret_cast<__m128i *>(scratch);
  constexpr int32_t next_row = T1_STORE_CHUNK / 4;
  for (int32_t x = 0; x < count / 4; ++x, column += 4) {
    const __m128i rows01_of_ab = _mm_unpacklo_epi32(_mm_loadu_si128(column), _mm_loadu_si128(column + 1));
    const __m128i rows01_of_cd = _mm_unpacklo_epi32(_mm_loadu_si128(column + 2), _mm_loadu_si128(column + 3));
    const __m128i rows23_of_ab = _mm_unpackhi_epi32(_mm_loadu_si128(column), _mm_loadu_si128(column + 1));
    const __m128i rows23_of_cd = _mm_unpackhi_epi32(_mm_loadu_si128(column + 2), _mm_loadu_si128(column + 3));
    _mm_store_si128(out + x, _mm_unpacklo_epi64(rows01_of_ab, rows01_of_cd));
    _mm_store_si128(out + next_row + x, _mm_unpackhi_epi64(rows01_of_ab, rows01_of_cd));
    _mm_store_si128(out + 2 * next_row + x, _mm_unpacklo_epi64(rows23_of_ab, rows23_of_cd));
    _mm_store_si128(out + 3 * next_row + x, _mm_unpackhi_epi64(rows23_of_ab, rows23_of_cd));
  }
}

// Stores the block's rows, four cells at a time, with stores that bypass
// the caches: the rows of a block lie a tile row apart, and stores through
// the caches would first read every line of them from memory, while the
// cells are read again only once the whole tile is decoded. Each stripe is
// turned into rows in a scratch first, so that every row's cells go out in
// turn, whole lines one after another. Only rows that start on 16-byte
// boundaries and hold whole groups of four; false, with nothing stored,
// otherwise. The fence orders the stores before the block is reported done.
template <class Convert4>
bool t1_stream_samples(const t1_coder *t1, int32_t *cells, int32_t row, Convert4 convert) {
  const int32_t w = t1->w;
  const int32_t h = t1->h;
  if ((w & 3) != 0 || (row & 3) != 0 || (reinterpret_cast<uintptr_t>(cells) & 15) != 0) return false;
  alignas(16) int32_t scratch[4 * T1_STORE_CHUNK];
  const int32_t *data = t1->data;
  for (int32_t y = 0; y < h; y += 4) {
    const int32_t rows = h - y < 4 ? h - y : 4;
    const int32_t *stripe = data + static_cast<int64_t>(y) * w;
    for (int32_t x = 0; x < w; x += T1_STORE_CHUNK) {
      const int32_t count = w - x < T1_STORE_CHUNK ? w - x : T1_STORE_CHUNK;
      t1_stripe_to_rows(stripe + x * rows, rows, count, scratch);
      for (int32_t j = 0; j < rows; ++j) {
        auto *out = reinterpret_cast<__m128i *>(cells + static_cast<int64_t>(y + j) * row + x);
        const auto *group = reinterpret_cast<const __m128i *>(scratch + j * T1_STORE_CHUNK);
        for (int32_t i = 0; i < count / 4; ++i) _mm_stream_si128(out + i, convert(_mm_load_si128(group + i)));
      }
    }
  }
  _mm_sfence();
  return true;
}
#endif

// The cells of a block without a region-of-interest shift left to undo,
// streamed where the processor and the rows allow; false when not stored.
bool t1_stream_code_block([[maybe_unused]] const t1_coder *t1, [[maybe_unused]] int32_t *cells,
                          [[maybe_unused]] int32_t row, [[maybe_unused]] bool reversible,
                          [[maybe_unused]] float stepsize) {
#if defined(__SSE2__)
  return reversible ? t1_stream_samples(t1, cells, row, t1_halved4{})
                    : t1_stream_samples(t1, cells, row, t1_scaled4{_mm_set1_pd(stepsize)});
#else
  return false;
#endif
}

// Sets the block's samples out row by row; false when memory for the copy
// ran out.
bool t1_samples_to_rows(t1_coder *t1) {
  const int64_t count = static_cast<int64_t>(t1->w) * t1->h;
  if (count == 0) return true;
  auto *rows = static_cast<int32_t *>(qrlmem_malloc(static_cast<int32_t>(count * sizeof(int32_t))));
  if (rows == nullptr) return false;
  t1_store_samples(t1, rows, t1->w, 0, [](int32_t value) { return value; });
  std::memcpy(t1->data, rows, static_cast<size_t>(count) * sizeof(int32_t));
  qrlmem_free(rows);
  return true;
}

// A pass with nothing to read: one that finds nothing to decode, unless a
// segmentation symbol follows it.
bool t1_pass_reads_nothing(const t1_coder *t1, int type, int mode) {
  const bool segmark = type == T1_PASS_CLEANUP && (mode & TKW_MODE_SEGMARK) != 0;
  return !segmark && t1_lone_sample_settled(t1, type);
}

// Decodes the passes of one segment, from a fresh MQ decoder or raw reader;
// false when the segment cannot be read and the block stops.
bool t1_decode_segment(t1_coder *t1, const tcd_cblk_dec *cblk, const tcd_seg *seg, const t1_block_planes &block,
                       int orient, int mode, int *type, int *plane) {
  if (!t1_segment_inside_data(cblk, seg)) return false;
  uint8_t *bytes = *seg->data + seg->data_index;
  const bool raw = t1_is_bypass_pass(mode, *plane, block.planes, *type);
  if (raw) {
    raw_start_decoder(t1->raw, bytes, static_cast<uint32_t>(seg->len));
  } else {
    mq_start_decoder(t1->mq, bytes, seg->len);
  }
  for (int k = 0; k < seg->pass_count && *plane >= 0; ++k) {
    // A cleanup pass is never raw: a segment that says otherwise ends the block.
    if (raw && *type == T1_PASS_CLEANUP) return false;
    if (!t1_pass_reads_nothing(t1, *type, mode)) t1_decode_plane_pass(t1, raw, *type, *plane, block, orient, mode);
    if ((mode & TKW_MODE_RESET) != 0) mq_reset_contexts(t1->mq);
    t1_next_pass(type, plane);
  }
  return true;
}

// Decodes the code-block as t1_decode_code_block does, its samples left in
// t1->data by stripe column.
int t1_decode_block_by_column(t1_coder *t1, tcd_cblk_dec *cblk, int orient, int roi_shift, int mode) {
  if (!t1_prepare_buffers(t1, cblk->x1 - cblk->x0, cblk->y1 - cblk->y0)) return 0;
  const int64_t planes = static_cast<int64_t>(roi_shift) + cblk->numbps;
  if (roi_shift < 0 || planes <= 0) return 1;
  if (!t1_planes_fit(cblk->numbps, roi_shift)) return T1_PLANES_BEYOND_REACH;
  const t1_block_planes block{static_cast<int>(planes), roi_shift, t1_is_wide_block(cblk->numbps, roi_shift)};
  mq_reset_contexts(t1->mq);

  int plane = block.planes - 1;
  int type = T1_PASS_CLEANUP;
  const int segments = cblk->segs != nullptr ? cblk->seg_count : 0;
  for (int s = 0; s < segments && plane >= 0; ++s) {
    const tcd_seg *seg = &cblk->segs[s];
    if (seg->data == nullptr || *seg->data == nullptr) continue;
    if (!t1_decode_segment(t1, cblk, seg, block, orient, mode, &type, &plane)) break;
  }
  t1_from_sign_magnitude(t1, block.wide);
  return 1;
}

}  // namespace

int t1_decode_code_block(t1_coder *t1, tcd_cblk_dec *cblk, int orient, int roi_shift, int mode) {
  const int outcome = t1_decode_block_by_column(t1, cblk, orient, roi_shift, mode);
  if (outcome != 1) return outcome;
  return t1_samples_to_rows(t1) ? 1 : 0;
}

void t1_store_code_block_plain(const t1_coder *t1, int32_t *cells, int32_t row, bool reversible, int roi_shift,
                               float stepsize) {
  if (reversible) {
    t1_store_samples(t1, cells, row, roi_shift, [](int32_t value) { return value / 2; });
  } else {
    t1_store_samples(t1, cells, row, roi_shift, [stepsize](int32_t value) { return t1_scaled(value, stepsize); });
  }
}

void t1_store_code_block(const t1_coder *t1, int32_t *cells, int32_t row, bool reversible, int roi_shift,
                         float stepsize) {
  if (roi_shift == 0 && t1_stream_code_block(t1, cells, row, reversible, stepsize)) return;
  t1_store_code_block_plain(t1, cells, row, reversible, roi_shift, stepsize);
}

namespace {

// Decodes code-block k of the precinct into its place in tilec->data and
// releases the block's data; 1, or the block's failure.
int t1_decode_block_in_place(t1_coder *t1, tcd_tilec *tilec, const j2k_comp_coding_params *tccp, int r,
                             const tcd_band *band, tcd_prec *prec, int k) {
  if (prec->cblks.dec == nullptr) return 1;
  tcd_cblk_dec *cblk = &prec->cblks.dec[k];
  const int outcome = t1_decode_block_by_column(t1, cblk, band->orient, tccp->roi_shift, tccp->mode_switches);
  if (outcome != 1) return outcome;
  // The wide path has shifted the region of interest down already.
  const int shift_left = t1_is_wide_block(cblk->numbps, tccp->roi_shift) ? 0 : tccp->roi_shift;
  t1_store_code_block(t1, t1_code_block_cells(tilec, r, band, cblk->x0, cblk->y0), tilec->x1 - tilec->x0,
                      tccp->reversible != 0, shift_left, band->stepsize);
  qrlmem_free(cblk->data);
  qrlmem_free(cblk->segs);
  cblk->data = nullptr;
  cblk->segs = nullptr;
  cblk->seg_count = 0;
  return 1;
}

// Releases the code-block records of a tile-component whose blocks are all decoded.
int t1_release_decoded_blocks(tcd_tilec *tilec) {
  return tcd_for_each_precinct(tilec, [](int, tcd_band *, tcd_prec *prec) {
    qrlmem_free(prec->cblks.dec);
    prec->cblks.dec = nullptr;
    prec->incl_tree = prec->zbp_tree = nullptr;  // they lay in the same block
    return 1;
  });
}

}  // namespace

int t1_decode_tile_component(tkw_codec *codec, tcd_tilec *tilec, j2k_comp_coding_params *tccp) {
  t1_coder_pool pool(codec);
  const int decoded = t1_for_each_code_block_in_parallel(
      tilec, pool, [&](t1_coder *t1, int r, tcd_band *band, tcd_prec *prec, int k) {
        return t1_decode_block_in_place(t1, tilec, tccp, r, band, prec, k);
      });
  if (decoded != 1) return decoded;
  return t1_release_decoded_blocks(tilec);
}

int t1_decode_tile(tkw_codec *codec, tcd_tile *tile, const j2k_tile_coding_params *tcp, int count) {
  t1_coder_pool pool(codec);
  const int decoded = t1_for_each_code_block_of_components(
      tile->comps, count, pool,
      [&](t1_coder *t1, int c, int r, tcd_band *band, tcd_prec *prec, int k) {
        return t1_decode_block_in_place(t1, &tile->comps[c], &tcp->comp_params[c], r, band, prec, k);
      });
  for (int c = 0; decoded == 1 && c < count; ++c) t1_release_decoded_blocks(&tile->comps[c]);
  return decoded;
}
