// Multi-component transforms of the first three components: the reversible
// (RCT) and the irreversible (ICT) colour transforms, and their distortion
// weights. Each transform runs over one run of samples on the calling
// thread; the tile coders spread the rows over the threads and transform each
// row while it is in the cache. The loops are compiled for the baseline
// processor and for AVX2, the widest the processor runs chosen when first
// called; both give the same bits.
#include "mct.h"

#include "fixed_point.h"

namespace {

// Component weights of tier-1's distortion estimates when a transform is in use.
constexpr double kRctNorms[3] = {1.732, 0.8292, 0.8292};
constexpr double kIctNorms[3] = {1.732, 1.805, 1.573};

// Sums are formed in 64 bits so that hostile samples cannot overflow; the
// result is kept modulo 2^32 and is the exact one whenever it fits.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The 13-bit fixed-point product a x k / 8192 modulo 2^32.
uint32_t fm(int32_t a, uint32_t k) { return fixed_product(a, 0, k); }

// The forward irreversible transform of one sample of each component
// (inlined always: the loops that use it are compiled for several
// processors, and vectorise only with it inlined).
struct ForwardIct {
  [[gnu::always_inline]] static void apply(int32_t r, int32_t g, int32_t b, int32_t &y, int32_t &cb, int32_t &cr) {
    y = static_cast<int32_t>(fm(r, 2449) + fm(g, 4809) + fm(b, 934));
    cb = static_cast<int32_t>(fm(b, 4096) - fm(r, 1382) - fm(g, 2714));
    cr = static_cast<int32_t>(fm(r, 4096) - fm(g, 3430) - fm(b, 666));
  }
};

// The sample less the level, shifted up, modulo 2^32.
[[gnu::always_inline]] inline int32_t shifted(int32_t sample, int32_t level, int shift) {
  return static_cast<int32_t>((static_cast<uint32_t>(sample) - static_cast<uint32_t>(level)) << shift);
}

// The forward reversible transform of one sample of each component in 32-bit
// lanes, modulo 2^32 as the 64-bit sums wrapped: with r = 4 r' + r0, g = 2 g'
// + g0, b = 4 b' + b0, floor((r + 2 g + b) / 4) is r' + g' + b' + floor((r0 +
// 2 g0 + b0) / 4).
struct ForwardRct {
  [[gnu::always_inline]] static void apply(int32_t r, int32_t g, int32_t b, int32_t &y, int32_t &u, int32_t &v) {
    const auto quarters = static_cast<uint32_t>(r >> 2) + static_cast<uint32_t>(g >> 1) + static_cast<uint32_t>(b >> 2);
    const auto remainders = static_cast<uint32_t>((r & 3) + ((g & 1) << 1) + (b & 3));
    y = static_cast<int32_t>(quarters + (remainders >> 2));
    u = static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(g));
    v = static_cast<int32_t>(static_cast<uint32_t>(r) - static_cast<uint32_t>(g));
  }
};

// Output component Out of one of the transforms above, from the shifted
// samples of three rows into one row of cells. The rows never overlap;
// declared so, the loop vectorises, and the other two outputs and any input
// they alone read fall away.
template <typename Transform, int Out>
[[gnu::always_inline]] inline void component_from_samples(const int32_t *__restrict s0, const int32_t *__restrict s1,
                                                          const int32_t *__restrict s2, const int32_t level[3],
                                                          const int shift[3], int32_t *__restrict cells, int n) {
  const int32_t l0 = level[0], l1 = level[1], l2 = level[2];
  const int h0 = shift[0], h1 = shift[1], h2 = shift[2];
  for (int i = 0; i < n; ++i) {
    int32_t out[3];
    Transform::apply(shifted(s0[i], l0, h0), shifted(s1[i], l1, h1), shifted(s2[i], l2, h2), out[0], out[1], out[2]);
    cells[i] = out[Out];
  }
}

// Output component compno (0, 1 or 2) of the transform, one loop for each.
template <typename Transform>
[[gnu::always_inline]] inline void transform_from_samples(const int32_t *const samples[3], const int32_t level[3],
                                                          const int shift[3], int compno, int32_t *cells, int n) {
  if (compno == 0) {
    component_from_samples<Transform, 0>(samples[0], samples[1], samples[2], level, shift, cells, n);
  } else if (compno == 1) {
    component_from_samples<Transform, 1>(samples[0], samples[1], samples[2], level, shift, cells, n);
  } else {
    component_from_samples<Transform, 2>(samples[0], samples[1], samples[2], level, shift, cells, n);
  }
}

}  // namespace

// The transforms are compiled for the baseline processor and for AVX2, the
// widest the processor runs chosen when first called. Clang 14 (the fuzz
// build) leaves cloned functions of external linkage undefined, so it builds
// the baseline alone.
#if defined(__clang__)
#define TARNWICK_MCT_VARIANTS
#else
#define TARNWICK_MCT_VARIANTS __attribute__((target_clones("avx2", "default")))
#endif

TARNWICK_MCT_VARIANTS void mct_forward_rct(int32_t *c0, int32_t *c1, int32_t *c2, int n) {
  for (int i = 0; i < n; ++i) {
    const int64_t r = c0[i], g = c1[i], b = c2[i];
    c0[i] = wrap((r + 2 * g + b) >> 2);
    c1[i] = wrap(b - g);
    c2[i] = wrap(r - g);
  }
}

// In 32-bit lanes, modulo 2^32 as the 64-bit sums wrapped: with u = 4 u' +
// u0 and v = 4 v' + v0, floor((u + v) / 4) is u' + v' + floor((u0 + v0) / 4).
TARNWICK_MCT_VARIANTS void mct_inverse_rct(int32_t *c0, int32_t *c1, int32_t *c2, int n) {
  for (int i = 0; i < n; ++i) {
    const int32_t u = c1[i], v = c2[i];
    const auto quarter = static_cast<uint32_t>(u >> 2) + static_cast<uint32_t>(v >> 2) +
                         static_cast<uint32_t>(((u & 3) + (v & 3)) >> 2);
    const uint32_t g = static_cast<uint32_t>(c0[i]) - quarter;
    c0[i] = static_cast<int32_t>(static_cast<uint32_t>(v) + g);
    c1[i] = static_cast<int32_t>(g);
    c2[i] = static_cast<int32_t>(static_cast<uint32_t>(u) + g);
  }
}

// The products and their sums modulo 2^32, as the 64-bit sums wrapped would give.
TARNWICK_MCT_VARIANTS void mct_forward_ict(int32_t *c0, int32_t *c1, int32_t *c2, int n) {
  for (int i = 0; i < n; ++i) {
    ForwardIct::apply(c0[i], c1[i], c2[i], c0[i], c1[i], c2[i]);
  }
}

TARNWICK_MCT_VARIANTS void mct_forward_rct_from_samples(const int32_t *const samples[3], const int32_t level[3],
                                                        const int shift[3], int compno, int32_t *cells, int n) {
  transform_from_samples<ForwardRct>(samples, level, shift, compno, cells, n);
}

TARNWICK_MCT_VARIANTS void mct_forward_ict_from_samples(const int32_t *const samples[3], const int32_t level[3],
                                                        const int shift[3], int compno, int32_t *cells, int n) {
  transform_from_samples<ForwardIct>(samples, level, shift, compno, cells, n);
}

TARNWICK_MCT_VARIANTS void mct_inverse_ict(float *c0, float *c1, float *c2, int n) {
  constexpr float kCrToR = 1.402f, kCbToG = 0.34413f, kCrToG = 0.71414f, kCbToB = 1.772f;
  for (int i = 0; i < n; ++i) {
    const double y = c0[i], cb = c1[i], cr = c2[i];
    c0[i] = static_cast<float>(y + double{kCrToR} * cr);
    c1[i] = static_cast<float>(y - double{kCbToG} * cb - double{kCrToG} * cr);
    c2[i] = static_cast<float>(y + double{kCbToB} * cb);
  }
}

double mct_rct_norm(int compno) { return kRctNorms[compno]; }
double mct_ict_norm(int compno) { return kIctNorms[compno]; }
