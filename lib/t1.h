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
// Makes each tile-component's cells (tilec->data) for tier-1, one component
// after another on the encoding thread.
struct t1_cell_maker {
  // The cells of tile-component compno; false when they could not be made.
  virtual bool make_cells(int compno) = 0;

 protected:
  ~t1_cell_maker() = default;
};
// Components whose code-blocks may be coded at once.
constexpr int T1_MOST_COMPONENTS_AHEAD = 2;
// The code-blocks of every tile-component, one component after another: the
// cells of component c are made once the blocks of component c - ahead are
// coded, while those of the components between are still coded as tasks, so
// that up to `ahead` (1 to T1_MOST_COMPONENTS_AHEAD) components' cells are in
// use at once. Each thread codes with a coder of its own. 1 when every
// component's cells were made and every code-block coded; 0 when cells could
// not be made or buffers allocated, every started block being through by then.
int t1_encode_tile(tkw_codec *codec, tcd_tile *tile, j2k_tile_coding_params *tcp, int ahead,
                   t1_cell_maker &maker);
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
