// What the codestream encoder needs of the tile encoder beyond tcd.h.
#ifndef TARNWICK_TCD_ENCODER_H
#define TARNWICK_TCD_ENCODER_H

#include "tcd.h"

// Returned by tcd_encode_tile_part when coding stopped for want of memory
// (already reported); TCD_PACKETS_DO_NOT_FIT when the packets do not fit.
constexpr int TCD_ENCODE_FAILED = -1;

// Index rows that tier-2 may fill for the tile: one per layer, component,
// resolution and precinct in each progression pass (every pass walks its own
// packets).
int32_t tcd_packet_row_capacity(const tcd_tile *tile, const j2k_tile_coding_params *tcp);
// Releases the tile's cell buffer if a tile-component still holds it.
void tcd_release_sample_buffers(tcd_tile *tile);

#endif
