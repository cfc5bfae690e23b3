// Reconstructed cells of a tile-component turned into image samples.
#ifndef TARNWICK_TCD_SAMPLES_H
#define TARNWICK_TCD_SAMPLES_H

#include <cstdint>

#include "tarnwick.h"

// A component's sample range seen from its cells: clamping a cell to
// [low, high] and adding adjust gives what clamping cell + adjust to the
// sample range gives, with bounds that fit 32 bits (the high bound is never
// below -1, the low never above 0), so that the clamp works on 32-bit lanes.
struct cell_bounds {
  int32_t low, high;
  uint32_t adjust;
};

// The bounds of a component's samples, its precision held to 1 to 32 bits.
cell_bounds tcd_cell_bounds(const tkw_image_comp &comp);

// Stores count cells as samples: integer cells clamped and shifted;
// single-precision cells first rounded to the nearest integer in the current
// rounding mode (NaN as 0, values beyond the int32 range as its ends), as
// tcd_round_float does.
void tcd_store_integer_cells(const int32_t *cells, int32_t *samples, int64_t count, cell_bounds bounds);
void tcd_store_float_cells(const float *cells, int32_t *samples, int64_t count, cell_bounds bounds);

#endif
