#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <tbb/task_arena.h>

#include <cstring>

#include "j2k.h"
#include "jp2.h"
#include "t1_private.h"
#include "tarnwick.h"

namespace {

// The processor's one-step leading-zero count, read from its extended
// feature leaf (every compiler's cpuid.h names the bit).
bool has_lzcnt() {
#if TARNWICK_T1_LZCNT
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
#else
  return false;
#endif
}

}  // namespace

int t1_fastest_variant() {
  static const int chosen = has_lzcnt() ? T1_VARIANT_LZCNT : T1_VARIANT_PLAIN;
  return chosen;
}

t1_coder *t1_create(tkw_codec *codec) {
  auto *t1 = static_cast<t1_coder *>(qrlmem_calloc(1, sizeof(t1_coder)));
  if (t1 == nullptr) return nullptr;
  t1->codec = codec;
  t1->variant = t1_fastest_variant();
  t1->mq = mq_create();
  t1->raw = raw_create();
  if (t1->mq == nullptr || t1->raw == nullptr) {
    t1_destroy(t1);
    return nullptr;
  }
  return t1;
}

void t1_destroy(t1_coder *t1) {
  if (t1 == nullptr) return;
  mq_destroy(t1->mq);
  raw_destroy(t1->raw);
  qrlmem_free(t1->data);
  qrlmem_free(t1->flags);
  qrlmem_free(t1->output);
  qrlmem_free(t1->passes);
  qrlmem_free(t1);
}

namespace {

// Makes *buffer hold at least count elements of size bytes; buffers only grow.
bool t1_ensure_capacity(void **buffer, int32_t *capacity, int64_t count, int32_t size) {
  if (count <= *capacity) return true;
  if (count * size > INT32_MAX) return false;
  qrlmem_free(*buffer);
  *buffer = qrlmem_malloc(static_cast<int32_t>(count * size));
  *capacity = 0;
  if (*buffer == nullptr) return false;
  *capacity = static_cast<int32_t>(count);
  return true;
}

// Sizes the buffers for a w x h block and zeroes its state words, and its
// samples when zero_samples is set.
int t1_make_room(t1_coder *t1, int w, int h, bool zero_samples) {
  if (w < 0 || h < 0) return 0;
  const int64_t samples = static_cast<int64_t>(w) * h;
  const int64_t words = (static_cast<int64_t>(w) + 2) * ((static_cast<int64_t>(h) + 3) / 4 + 2);
  void *data = t1->data;
  void *flags = t1->flags;
  const bool ready = t1_ensure_capacity(&data, &t1->data_capacity, samples, sizeof(int32_t)) &&
                     t1_ensure_capacity(&flags, &t1->flags_capacity, words, sizeof(uint32_t));
  t1->data = static_cast<int32_t *>(data);
  t1->flags = static_cast<uint32_t *>(flags);
  if (!ready) return 0;
  if (zero_samples && samples > 0) std::memset(t1->data, 0, static_cast<size_t>(samples) * sizeof(int32_t));
  std::memset(t1->flags, 0, static_cast<size_t>(words) * sizeof(uint32_t));
  t1->w = w;
  t1->h = h;
  t1->flags_stride = w + 2;
  return 1;
}

}  // namespace

int t1_prepare_buffers(t1_coder *t1, int w, int h) { return t1_make_room(t1, w, h, true); }

int t1_prepare_encode_buffers(t1_coder *t1, int w, int h) { return t1_make_room(t1, w, h, false); }

namespace {

// The codestream coder whose tiles the codec codes, or null.
j2k_codec *codestream_coder_of(tkw_codec *codec) {
  if (codec == nullptr) return nullptr;
  if (codec->codec_format == TKW_CODEC_JP2) return codec->jp2 != nullptr ? codec->jp2->j2k : nullptr;
  return codec->j2k;
}

t1_coder_shelf *make_shelf(int32_t count) {
  auto *shelf = static_cast<t1_coder_shelf *>(qrlmem_calloc(1, sizeof(t1_coder_shelf)));
  if (shelf == nullptr) return nullptr;
  shelf->coders = static_cast<t1_coder **>(qrlmem_calloc(count, sizeof(t1_coder *)));
  if (shelf->coders == nullptr) {
    qrlmem_free(shelf);
    return nullptr;
  }
  shelf->count = count;
  return shelf;
}

// The codestream coder's shelf when it holds coders for count threads, else
// a new empty one (null when memory ran out). The shelf is taken whole, so
// that two pools never share a coder.
t1_coder_shelf *take_shelf(j2k_codec *j2k, int32_t count) {
  t1_coder_shelf *kept = j2k != nullptr ? __atomic_exchange_n(&j2k->spare_coders, nullptr, __ATOMIC_ACQ_REL) : nullptr;
  if (kept != nullptr && kept->count == count) return kept;
  t1_release_shelf(kept);
  return make_shelf(count);
}

}  // namespace

void t1_release_shelf(t1_coder_shelf *shelf) {
  if (shelf == nullptr) return;
  for (int i = 0; i < shelf->count; ++i) t1_destroy(shelf->coders[i]);
  qrlmem_free(shelf->coders);
  qrlmem_free(shelf);
}

t1_coder_pool::t1_coder_pool(tkw_codec *codec)
    : codec_(codec), shelf_(take_shelf(codestream_coder_of(codec), tbb::this_task_arena::max_concurrency())) {}

t1_coder_pool::~t1_coder_pool() {
  j2k_codec *j2k = codestream_coder_of(codec_);
  if (j2k == nullptr) {
    t1_release_shelf(shelf_);
    return;
  }
  t1_release_shelf(__atomic_exchange_n(&j2k->spare_coders, shelf_, __ATOMIC_ACQ_REL));
}

// A thread outside any arena codes only while no task of the pool runs, and
// takes the first coder.
t1_coder *t1_coder_pool::of_this_thread() {
  const int index = tbb::this_task_arena::current_thread_index();
  const int slot = index < 0 ? 0 : index;
  if (shelf_ == nullptr || slot >= shelf_->count) return nullptr;
  t1_coder *&coder = shelf_->coders[slot];
  if (coder == nullptr) coder = t1_create(codec_);
  return coder;
}
