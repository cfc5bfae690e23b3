// Choosing among compiled versions of a kernel: each version record tells
// through supported() whether this processor runs it, the plain one first
// and the widest last.
#ifndef TARNWICK_VARIANTS_H
#define TARNWICK_VARIANTS_H

#include <cstddef>

// The tests of supported(): every processor runs the plain version.
inline int variant_always_supported() { return 1; }
#if defined(__x86_64__) || defined(__i386__)
inline int variant_avx2_supported() { return __builtin_cpu_supports("avx2") ? 1 : 0; }
#endif

// The last of the variants the processor supports.
template <class Variant, size_t Count>
const Variant &widest_supported(const Variant (&variants)[Count]) {
  const Variant *best = &variants[0];
  for (const Variant &v : variants) {
    if (v.supported()) best = &v;
  }
  return *best;
}

#endif
