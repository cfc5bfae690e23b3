// The coding passes compiled for the baseline processor and for one that
// counts leading zeros in a single step (the MQ coder's renormalisation counts
// them on every decision). Both give the same bits; a coder takes the
// variant its processor runs when it is made.
#ifndef TARNWICK_T1_VARIANTS_H
#define TARNWICK_T1_VARIANTS_H

#include "t1_private.h"

namespace t1_plain {
#include "t1_passes.h"
}  // namespace t1_plain

#if TARNWICK_T1_LZCNT
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("lzcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("lzcnt")
#endif
namespace t1_lzcnt {
#include "t1_passes.h"
}  // namespace t1_lzcnt
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// Runs one pass of the given type with the coder policy, in the coder's variant.
template <class Coder>
void t1_code_pass_in_variant(t1_coder *t1, Coder &coder, int type, int orient, bool vsc) {
#if TARNWICK_T1_LZCNT
  if (t1->variant == T1_VARIANT_LZCNT) {
    t1_lzcnt::t1_code_pass(t1, coder, type, orient, vsc);
    return;
  }
#endif
  t1_plain::t1_code_pass(t1, coder, type, orient, vsc);
}

#endif
