// Tier-1: coding of code-blocks, bit-plane by bit-plane, on the MQ coder.
#ifndef TARNWICK_T1_H
#define TARNWICK_T1_H

#include "tcd.h"

struct t1_coder;

// A coder for one code-block at a time, or null.
t1_coder *t1_create(tkw_codec *codec);
void t1_destroy(t1_coder *t1);
struct t1_coder_shelf;
// Releases the coders a codestream coder kept between tiles, and the shelf.
void t1_release_shelf(t1_coder_shelf *shelf);
// The code-blocks of tile-component compno from its cells, spread over the
// threads, each thread with a coder of its own. 1 when every code-block was
// coded, 0 when buffers could not be allocated.
int t1_encode_tile_component(tkw_codec *codec, tcd_tile *tile, j2k_tile_coding_params *tcp, int compno);
// The code-blocks of every tile-component in one run of tasks, so that no
// component waits for the one before it; each component's cells are released
// (and its data set to null) once its last block is coded. 1, or 0 as above.
int t1_encode_tile(tkw_codec *codec, tcd_tile *tile, j2k_tile_coding_params *tcp);
// Sets tile->disto to the sum of every coded pass's reduction, in coding
// order, so that it is the same on any number of threads.
void t1_sum_tile_distortion(tcd_tile *tile);
// A code-block whose bit-planes, with the region-of-interest shift, are more
// than a decoded sample can hold.
constexpr int T1_PLANES_BEYOND_REACH = -1;
// Decodes every code-block of the tile-component into its place in
// tilec->data, spread over the threads, and releases the blocks' data.
// 1; 0 when buffers could not be allocated; T1_PLANES_BEYOND_REACH (the
// outcome of the first such block in coding order).
int t1_decode_tile_component(tkw_codec *codec, tcd_tilec *tilec, j2k_comp_coding_params *tccp);
// The same for the first count components of the tile, all in one run so
// that no component waits for the one before it; a failure is the first in
// coding order, the components one after the other.
int t1_decode_tile(tkw_codec *codec, tcd_tile *tile, const j2k_tile_coding_params *tcp, int count);

#endif
