// Tier-1: coding of code-blocks, bit-plane by bit-plane, on the MQ coder.
#ifndef TARNWICK_T1_H
#define TARNWICK_T1_H

#include "tcd.h"

struct t1_coder;

t1_coder *t1_create(tkw_codec *codec);
void t1_destroy(t1_coder *t1);
// 1 when every code-block of the tile was coded, 0 when buffers could not be allocated.
int t1_encode_tile(t1_coder *t1, tcd_tile *tile, j2k_tile_coding_params *tcp);
// A code-block whose bit-planes, with the region-of-interest shift, are more
// than a decoded sample can hold.
constexpr int T1_PLANES_BEYOND_REACH = -1;
// 1; 0 when buffers could not be allocated; T1_PLANES_BEYOND_REACH.
int t1_decode_tile_component(t1_coder *t1, tcd_tilec *tilec, j2k_comp_coding_params *tccp);

#endif
