// The tile coder: the tree of one tile (tile-components, resolutions, bands,
// precincts, code-blocks) and the operations that encode and decode a tile.
#ifndef TARNWICK_TCD_H
#define TARNWICK_TCD_H

#include <cstdio>

#include "j2k.h"
#include "stage_clock.h"

struct tagtree;

constexpr int TCD_MAX_PASSES = 100;
constexpr int TCD_CBLK_DATA_SIZE = 9728;
// Returned where a byte count is expected when packets do not fit or cannot be read.
constexpr int TCD_PACKETS_DO_NOT_FIT = -999;
// Largest cell count of one buffer of 32-bit cells that the memory helpers can hold.
constexpr int64_t TCD_MAX_CELLS = (INT32_MAX - 16) / 4;

struct tcd_pass {
  int32_t rate;
  double dist;  // distortion reduction of the block's passes up to this one
  int32_t term;
  int32_t len;
  double reduction;  // this pass's own reduction
};

struct tcd_layer {
  int32_t pass_count;
  int32_t len;
  double disto;
  uint8_t *data;
};

struct tcd_cblk_enc {
  uint8_t *data;  // two bytes into its buffer; the first two bytes are 0
  tcd_layer *layers;
  tcd_pass *passes;
  int32_t x0, y0, x1, y1;
  int32_t numbps;
  int32_t lenbits;
  int32_t passes_sent;
  int32_t passes_in_layers;
  int32_t passes_coded;
  int32_t data_capacity;  // bytes of coded data the buffer holds after the two leading bytes
  int32_t passes_capacity;  // pass records the passes buffer holds
};

// A codeword segment of a decoded code-block. Tier-1 reads its len bytes at
// *data + data_index. While tier-2 reads the packets, data only marks a kept
// segment; the bytes lie in the tile data at bytes as long as they are one
// run there, and are joined into the block's buffer at data_index once a
// piece that does not follow them comes (bytes is then null). Once every
// packet is read, data points at bytes, which holds where they lie.
struct tcd_seg {
  uint8_t **data;
  int32_t data_index;
  int32_t pass_count;
  int32_t len;
  int32_t max_passes;
  int32_t new_passes;
  int32_t new_len;
  uint8_t *bytes = nullptr;
};

struct tcd_cblk_dec {
  uint8_t *data;  // the bytes of segments whose pieces had to be joined
  tcd_seg *segs;
  int32_t x0, y0, x1, y1;
  int32_t numbps;
  int32_t lenbits;
  int32_t len;  // bytes of the kept segments
  int32_t new_passes;
  int32_t seg_count;
  int32_t data_capacity;  // bytes allocated for data
  int32_t seg_capacity;   // segment records allocated
  int32_t data_length;    // bytes held in data
  bool holds_bytes;       // a kept piece of this tile had bytes: tier-1 decodes the kept segments
};

struct tcd_prec {
  int32_t x0, y0, x1, y1;
  int32_t cw, ch;
  union {
    tcd_cblk_enc *enc;
    tcd_cblk_dec *dec;
  } cblks;
  tagtree *incl_tree;
  tagtree *zbp_tree;
  int32_t block_bytes;  // encoder: bytes of the allocation the code-block records head, kept for the next tile
  // Encoder: leading code-block records that may hold buffers tier-1 gave
  // them (kept while the precinct is empty), filled again by the next tile.
  int32_t buffered_blocks;
};

struct tcd_band {
  int32_t x0, y0, x1, y1;
  int32_t orient;
  tcd_prec *precincts;
  int32_t numbps;
  float stepsize;
  int32_t precinct_capacity;  // precinct records allocated (encoder)
  int32_t precincts_built;    // leading records the last build filled, the only ones tier-1 gives data to
};

struct tcd_res {
  int32_t x0, y0, x1, y1;
  int32_t pw, ph;
  int32_t numbands;
  tcd_band bands[3];
};

// The values a tile-component's band step sizes and bit-plane counts were
// derived from: a later tile whose parameters give the same keeps them.
// No resolution counted means none were derived.
struct tcd_quantisation_source {
  int32_t numresolutions;
  int32_t precision;
  int32_t reversible;
  int32_t guard_bits;
  j2k_stepsize stepsizes[J2K_MAX_STEPSIZES];
};

struct tcd_tilec {
  int32_t x0, y0, x1, y1;
  int32_t numresolutions;
  tcd_res *resolutions;
  int32_t *data;
  int32_t nbpix;
  int32_t resolutions_decoded;  // decoder: resolutions reconstructed in this tile
  tcd_quantisation_source quantised_from;  // of the bands in resolutions
};

struct tcd_tile {
  int32_t x0, y0, x1, y1;
  int32_t numcomps;
  tcd_tilec *comps;
  int32_t nbpix;
  double disto;
  double *layer_disto;  // encoder: TKW_MAX_LAYERS entries, the distortion each layer takes away
  int32_t packet_no;
};

// The tiles of the grid the coder holds records for: the encoder one, the
// tile being coded; the decoder one per listed tile, in list order.
struct tcd_grid {
  int32_t tw, th;
  tcd_tile *tiles;
  int32_t tile_count;  // records in tiles
};

struct tcd_coder {
  int32_t split_pos;
  int32_t tile_part_in_poc;
  int32_t tile_part_no;
  int32_t tile_part_count;
  int32_t pass_window_count;  // tile-part windows of the current progression pass
  int32_t poc_no;
  tkw_codec *codec;
  tcd_grid *grid;
  tkw_image *image;
  j2k_coding_params *cp;
  tcd_tile *tile;
  j2k_tile_coding_params *tcp;
  int32_t tileno;
  double encode_start;
  stage_clock *clock;  // the codestream coder's stage times, or null
  // Decoder: the tile-components of the last released tile, with their
  // resolution and precinct arrays, given to the next tile built.
  tcd_tilec *spare_comps;
  int32_t spare_comp_count;
};

// ---------------------------------------------------------------- structures

// The cells of a tile-component (0 for an empty one), and of every component
// of a tile: the sizes that decide whether their work is spread over threads.
inline int64_t tcd_cell_count(const tcd_tilec &tilec) {
  if (tilec.x1 <= tilec.x0 || tilec.y1 <= tilec.y0) return 0;
  return static_cast<int64_t>(tilec.x1 - tilec.x0) * (tilec.y1 - tilec.y0);
}

inline int64_t tcd_tile_cell_count(const tcd_tile &tile) {
  int64_t cells = 0;
  for (int c = 0; c < tile.numcomps; ++c) cells += tcd_cell_count(tile.comps[c]);
  return cells;
}

// The cells of the tile's largest tile-component.
inline int64_t tcd_largest_cell_count(const tcd_tile &tile) {
  int64_t cells = 0;
  for (int c = 0; c < tile.numcomps; ++c) {
    const int64_t of_component = tcd_cell_count(tile.comps[c]);
    if (of_component > cells) cells = of_component;
  }
  return cells;
}

// Calls visit(resolution number, band, precinct) for every precinct of the
// tile-component in coding order; stops with what visit returns when that is
// not 1. The tile-component may be const: the walk only reads it.
template <class Tilec, class Visit>
int tcd_for_each_precinct(Tilec *tilec, Visit visit) {
  for (int r = 0; r < tilec->numresolutions; ++r) {
    tcd_res *res = &tilec->resolutions[r];
    const int precincts = res->pw * res->ph;
    if (precincts == 0) continue;
    for (int b = 0; b < res->numbands; ++b) {
      tcd_band *band = &res->bands[b];
      for (int k = 0; k < precincts; ++k) {
        const int outcome = visit(r, band, &band->precincts[k]);
        if (outcome != 1) return outcome;
      }
    }
  }
  return 1;
}

tcd_coder *tcd_create_coder(tkw_codec *codec);
void tcd_destroy_coder(tcd_coder *tcd);
// The building operations return 1, or 0 when memory ran out.
int tcd_build_encode_tile(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp, int tileno);
int tcd_rebuild_encode_tile(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp, int tileno);
void tcd_release_encode_tile(tcd_coder *tcd);
int tcd_build_decode_grid(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp);
// Builds the tree of listed tile number list_index into its grid record and
// makes it the coder's current tile.
int tcd_build_decode_tile(tcd_coder *tcd, tkw_image *image, j2k_coding_params *cp, int list_index,
                          tkw_codestream_info *cstr_info);
void tcd_release_decode_tile(tcd_coder *tcd, int list_index);
void tcd_release_decode_grid(tcd_coder *tcd);
void tcd_dump_grid(FILE *out, tcd_coder *tcd, tcd_grid *grid);

// ---------------------------------------------------------------- tile encoding and decoding

// Writes the packets of the current tile-part at dest, within len bytes; on
// the tile's first tile-part the quality layers are formed first, from the
// blocks tcd_code_tile (tcd_encoder.h) coded. The bytes written, or a
// negative result of tcd_encoder.h.
int tcd_encode_tile_part(tcd_coder *tcd, int tileno, uint8_t *dest, int len, tkw_codestream_info *cstr_info);
int tcd_decode(tcd_coder *tcd, uint8_t *src, int len, int tileno, tkw_codestream_info *cstr_info);
int32_t tcd_round_float(float value);

// ---------------------------------------------------------------- layer formation

void tcd_convert_layer_rates(tcd_tile *tile, j2k_tile_coding_params *tcp, tkw_image *image, j2k_coding_params *cp,
                             int tile_part_count, int first_tile);
void tcd_form_layer(tcd_coder *tcd, int layno, double threshold, int final);
int tcd_allocate_rate(tcd_coder *tcd, uint8_t *dest, int len, tkw_codestream_info *cstr_info);
void tcd_form_layer_fixed(tcd_coder *tcd, int layno, int final);
void tcd_form_layers_fixed(tcd_coder *tcd);

#endif
