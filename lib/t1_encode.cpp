#include <array>
#include <cstring>
#include <type_traits>

#include "t1_quantise.h"
#include "t1_variants.h"
#include "tarnwick.h"

namespace {

// The distortion reductions of a sample that becomes significant, then of a
// refined one, for the planes above 0 and for plane 0.
constexpr std::array<int16_t, 4 * 128> t1_make_reduction_tables() {
  std::array<int16_t, 4 * 128> tables{};
  const std::array<int16_t, 128> *parts[4] = {&t1_nmsedec_sig_table, &t1_nmsedec_ref_table, &t1_nmsedec_sig0_table,
                                              &t1_nmsedec_ref0_table};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 128; ++i) tables[k * 128 + i] = (*parts[k])[i];
  }
  return tables;
}
constexpr std::array<int16_t, 4 * 128> t1_reduction_tables = t1_make_reduction_tables();
constexpr int T1_REFINED_REDUCTIONS = 128;

template <class Registers>
Registers t1_load_registers(mq_coder *mq) {
  if constexpr (std::is_same_v<Registers, mq_registers>) {
    return mq_load(mq);
  } else {
    return mq_load_wide(mq);
  }
}

// Encoder policy: the decision of plane p is bit p + 6 of the magnitude; Raw
// writes plain bits instead of MQ decisions. Also sums the distortion
// reduction of the samples that become significant or are refined. The
// fewer registers it holds, the more of the pass's state stays in registers.
// MQ decisions are coded in the coder's wide form, plain bits byte by byte.
// The samples are held by stripe column, so that a run-length column's four
// decisions come from one load.
template <bool Raw>
struct t1_block_encoder {
  static constexpr bool samples_by_column = true;
  static constexpr bool refines_whole_columns = true;
  using registers = std::conditional_t<Raw, mq_registers, mq_wide_registers>;
  registers r;
  uint32_t bit;  // the plane's bit of a magnitude
  int plane;
  const int16_t *reductions;  // the plane's part of t1_reduction_tables
  int64_t distortion;

  t1_block_encoder(mq_coder *mq, int p)
      : r(t1_load_registers<registers>(mq)),
        bit(1u << (p + 6)),
        plane(p),
        reductions(t1_reduction_tables.data() + (p > 0 ? 0 : 2 * 128)),
        distortion(0) {}

  [[gnu::always_inline]] void code(int context, int decision) {
    if constexpr (Raw) {
      mq_bypass_encode_in(r, decision);
    } else {
      mq_encode_in(r, r.mq->contexts + context, decision);
    }
  }
  static_assert(T1_CTX_UNIFORM == MQ_UNIFORM_CONTEXT);
  [[gnu::always_inline]] void code_uniform(int decision) {
    if constexpr (Raw) {
      mq_bypass_encode_in(r, decision);
    } else {
      mq_encode_uniform_in(r, decision);
    }
  }
  [[gnu::always_inline]] int bit_of(int32_t sample) const { return (static_cast<uint32_t>(sample) & bit) != 0; }
  [[gnu::always_inline]] int slice_of(int32_t sample) const { return (static_cast<uint32_t>(sample) >> plane) & 127; }

  [[gnu::always_inline]] int significance(int context, int32_t &sample) {
    const int bit = bit_of(sample);
    code(context, bit);
    return bit;
  }
  [[gnu::always_inline]] int sign(int context, int prediction, int32_t &sample) {
    const int negative = static_cast<uint32_t>(sample) >> 31;
    code(context, Raw ? negative : negative ^ prediction);
    distortion += reductions[slice_of(sample)];
    return negative;
  }
  [[gnu::always_inline]] void refine(int context, int32_t &sample) {
    code(context, bit_of(sample));
    distortion += reductions[T1_REFINED_REDUCTIONS + slice_of(sample)];
  }
  [[gnu::always_inline]] int run(const int32_t *column, int) {
    const int bits = t1_column_plane_bits(column, plane);
    if (bits == 0) {
      code(T1_CTX_RUN, 0);
      return -1;
    }
    const int first = __builtin_ctz(static_cast<unsigned>(bits));
    code(T1_CTX_RUN, 1);
    code_uniform(first >> 1);
    code_uniform(first & 1);
    return first;
  }
};

template <bool Raw>
int64_t t1_encode_pass(t1_coder *t1, int type, int plane, int orient, int mode) {
  t1_block_encoder<Raw> coder(t1->mq, plane);
  t1_code_pass_in_variant(t1, coder, type, orient, (mode & TKW_MODE_VSC) != 0);
  mq_store(coder.r);
  return coder.distortion;
}

// Grows a code-block's coded-data buffer (two bytes before data included),
// keeping its bytes; returns the new data pointer, or null.
uint8_t *t1_grow_code_block(void *owner, int32_t needed, int32_t *room) {
  auto *cblk = static_cast<tcd_cblk_enc *>(owner);
  if (needed > INT32_MAX - 2) return nullptr;
  auto *moved = static_cast<uint8_t *>(qrlmem_realloc(cblk->data - 2, static_cast<uint32_t>(needed) + 2));
  if (moved == nullptr) return nullptr;
  cblk->data = moved + 2;
  cblk->data_capacity = needed;
  *room = needed;
  return cblk->data;
}

// Sets the block's row-by-row samples out by stripe column in sign-magnitude
// form, all of them ORed together into samples; false when memory ran out.
bool t1_to_sign_magnitude(t1_coder *t1, uint32_t *samples) {
  const int64_t w = t1->w;
  const int64_t count = w * t1->h;
  *samples = 0;
  if (count == 0) return true;
  if (count > INT32_MAX / static_cast<int64_t>(sizeof(int32_t))) return false;
  auto *rows = static_cast<int32_t *>(qrlmem_malloc(static_cast<int32_t>(count * sizeof(int32_t))));
  if (rows == nullptr) return false;
  std::memcpy(rows, t1->data, static_cast<size_t>(count) * sizeof(int32_t));
  *samples = t1_fill_by_column(t1->data, t1->w, t1->h, [rows, w](int32_t y, int32_t x, int32_t n, int32_t *out) {
    uint32_t ored = 0;
    for (int32_t i = 0; i < n; ++i) {
      out[i] = t1_sign_magnitude(rows[y * w + x + i]);
      ored |= static_cast<uint32_t>(out[i]);
    }
    return ored;
  });
  qrlmem_free(rows);
  return true;
}

void t1_end_codeword(mq_coder *mq, bool raw, int mode) {
  if (raw) {
    mq_bypass_flush(mq);
  } else if ((mode & TKW_MODE_ERTERM) != 0) {
    mq_terminate_predictable(mq);
  } else {
    mq_flush(mq);
  }
}

// Cuts every pass's rate to the end of its codeword and off a 0xFF byte, and
// derives each pass's own length.
void t1_settle_rates(tcd_cblk_enc *cblk, const int32_t *codeword_end) {
  int32_t previous = 0;
  for (int n = 0; n < cblk->passes_coded; ++n) {
    tcd_pass *pass = &cblk->passes[n];
    if (pass->rate > codeword_end[n]) pass->rate = codeword_end[n];
    if (pass->rate > 1 && cblk->data[pass->rate - 1] == 0xFF) --pass->rate;
    pass->len = pass->rate - previous;
    previous = pass->rate;
  }
}

// The squared-error reduction of a pass in plane p: the table sum in units of
// 2^-13, weighed by the band's weight at that plane (2^plane exactly: plane
// is below 31).
double t1_weighted_reduction(int64_t distortion, double weight, int plane) {
  const double x = weight * static_cast<double>(int64_t{1} << plane);
  return static_cast<double>(distortion) * x * x / 8192.0;
}

int64_t t1_code_one_pass(t1_coder *t1, bool raw, bool idle, int type, int plane, int orient, int mode) {
  int64_t distortion = 0;
  if (!idle)
    distortion = raw ? t1_encode_pass<true>(t1, type, plane, orient, mode)
                     : t1_encode_pass<false>(t1, type, plane, orient, mode);
  if (type == T1_PASS_CLEANUP && (mode & TKW_MODE_SEGMARK) != 0) mq_encode_segmark(t1->mq);
  return distortion;
}

}  // namespace

int t1_encode_code_block(t1_coder *t1, tcd_cblk_enc *cblk, int orient, double weight, int mode) {
  uint32_t samples = 0;
  if (!t1_to_sign_magnitude(t1, &samples)) return 0;
  return t1_encode_sign_magnitude(t1, cblk, samples, orient, weight, mode);
}

int t1_encode_sign_magnitude(t1_coder *t1, tcd_cblk_enc *cblk, uint32_t samples, int orient, double weight,
                             int mode) {
  mq_coder *mq = t1->mq;
  const int planes = t1_planes_of(samples);
  cblk->numbps = planes;
  mq_reset_contexts(mq);
  mq_start_encoder(mq, cblk->data, cblk->data_capacity, t1_grow_code_block, cblk);

  int32_t codeword_end[TCD_MAX_PASSES];
  int first_in_codeword = 0;
  int plane = planes - 1;
  int type = T1_PASS_CLEANUP;
  int n = 0;
  bool raw = false;
  double total = 0.0;
  for (; plane >= 0; ++n) {
    const bool idle = t1_lone_sample_settled(t1, type);
    const double reduction =
        t1_weighted_reduction(t1_code_one_pass(t1, raw, idle, type, plane, orient, mode), weight, plane);
    total += reduction;

    tcd_pass *pass = &cblk->passes[n];
    pass->reduction = reduction;
    const bool ends = t1_pass_ends_codeword(mode, plane, planes, type);
    const bool last = type == T1_PASS_CLEANUP && plane == 0;
    pass->dist = total;
    pass->term = ends ? 1 : 0;
    if (ends || last) {
      t1_end_codeword(mq, raw, mode);
      pass->rate = mq_byte_count(mq);
      for (int k = first_in_codeword; k <= n; ++k) codeword_end[k] = pass->rate;
      first_in_codeword = n + 1;
    } else {
      // Plain bits need at most the open byte and one more; an MQ codeword
      // needs the bits its decoder reads for the pass's last decisions.
      pass->rate = raw ? mq_byte_count(mq) + 3 : mq_truncation_length(mq);
    }

    t1_next_pass(&type, &plane);
    const bool next_raw = t1_is_bypass_pass(mode, plane, planes, type);
    if (ends && !last) next_raw ? mq_start_bypass(mq) : mq_restart_encoder(mq);
    raw = next_raw;
    if ((mode & TKW_MODE_RESET) != 0) mq_reset_contexts(mq);
  }
  // A block without passes still ends its (unused) codeword in the buffer.
  if (n == 0) t1_end_codeword(mq, false, mode);
  cblk->passes_coded = n;
  t1_settle_rates(cblk, codeword_end);
  return mq->out_of_room ? 0 : 1;
}

namespace {

// The coder's buffers, made on its first block; false when they could not be.
bool t1_has_output(t1_coder *t1) {
  if (t1->output == nullptr) {
    t1->output = static_cast<uint8_t *>(qrlmem_calloc(TCD_CBLK_DATA_SIZE + 2, 1));
    t1->output_capacity = t1->output != nullptr ? TCD_CBLK_DATA_SIZE : 0;
  }
  if (t1->passes == nullptr) t1->passes = static_cast<tcd_pass *>(qrlmem_calloc(TCD_MAX_PASSES, sizeof(tcd_pass)));
  return t1->output != nullptr && t1->passes != nullptr;
}

// Codes into the coder's buffers; growing may move the data buffer, which stays the coder's.
int t1_encode_into_output(t1_coder *t1, tcd_cblk_enc *cblk, uint32_t samples, int orient, double weight,
                          int mode) {
  cblk->data = t1->output + 2;
  cblk->data_capacity = t1->output_capacity;
  cblk->passes = t1->passes;
  const int coded = t1_encode_sign_magnitude(t1, cblk, samples, orient, weight, mode);
  t1->output = cblk->data - 2;
  t1->output_capacity = cblk->data_capacity;
  cblk->data = nullptr;
  cblk->data_capacity = 0;
  cblk->passes = nullptr;
  return coded;
}

// Copies count records or bytes of the coder's buffer into `kept`, a
// buffer of `room` entries with `lead` zero bytes before them, when it holds
// them, else into a new one of exactly that size in its place; null when
// memory ran out.
template <typename T>
T *t1_fitted_copy(T *kept, int32_t &room, const T *from, int32_t count, int32_t lead) {
  if (kept == nullptr || room < count) {
    if (kept != nullptr) qrlmem_free(reinterpret_cast<uint8_t *>(kept) - lead);
    room = 0;
    auto *block = static_cast<uint8_t *>(qrlmem_calloc(count * static_cast<int32_t>(sizeof(T)) + lead, 1));
    if (block == nullptr) return nullptr;
    kept = reinterpret_cast<T *>(block + lead);
    room = count;
  }
  std::memcpy(kept, from, static_cast<size_t>(count) * sizeof(T));
  return kept;
}

// Takes the block's buffers off it, so that coding into the coder's own
// buffers cannot lose them.
struct kept_buffers {
  uint8_t *data;
  int32_t data_room;
  tcd_pass *passes;
  int32_t pass_room;
};

kept_buffers t1_take_buffers(tcd_cblk_enc *cblk) {
  const kept_buffers kept{cblk->data, cblk->data != nullptr ? cblk->data_capacity : 0, cblk->passes,
                          cblk->passes != nullptr ? cblk->passes_capacity : 0};
  cblk->data = nullptr;
  cblk->data_capacity = 0;
  cblk->passes = nullptr;
  cblk->passes_capacity = 0;
  return kept;
}

}  // namespace

int t1_encode_code_block_compact(t1_coder *t1, tcd_cblk_enc *cblk, uint32_t samples, int orient, double weight,
                                 int mode) {
  kept_buffers kept = t1_take_buffers(cblk);
  if (!t1_has_output(t1) || !t1_encode_into_output(t1, cblk, samples, orient, weight, mode)) {
    if (kept.data != nullptr) qrlmem_free(kept.data - 2);
    qrlmem_free(kept.passes);
    return 0;
  }
  const int32_t bytes = mq_byte_count(t1->mq);
  const int32_t records = cblk->passes_coded > 0 ? cblk->passes_coded : 1;
  cblk->passes = t1_fitted_copy(kept.passes, kept.pass_room, t1->passes, records, 0);
  cblk->passes_capacity = cblk->passes != nullptr ? kept.pass_room : 0;
  cblk->data = t1_fitted_copy(kept.data, kept.data_room, t1->output + 2, bytes, 2);
  cblk->data_capacity = cblk->data != nullptr ? kept.data_room : 0;
  return cblk->passes != nullptr && cblk->data != nullptr;
}
