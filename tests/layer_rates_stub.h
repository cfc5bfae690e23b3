// The tile build converts layer rates, which the tier-2 tests do not use; a
// real conversion linked into the library takes the place of this one.
#ifndef TARNWICK_TESTS_LAYER_RATES_STUB_H
#define TARNWICK_TESTS_LAYER_RATES_STUB_H

#include "tcd.h"

__attribute__((weak)) void tcd_convert_layer_rates(tcd_tile *, j2k_tile_coding_params *, tkw_image *,
                                                   j2k_coding_params *, int, int) {}

#endif
