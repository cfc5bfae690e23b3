// Tier-2: packets of a tile, written from and read into code-blocks.
#ifndef TARNWICK_T2_H
#define TARNWICK_T2_H

#include "pi.h"
#include "tcd.h"

struct t2_coder {
  tkw_codec *codec;
  tkw_image *image;
  j2k_coding_params *cp;
};

t2_coder *t2_create(tkw_codec *codec, tkw_image *image, j2k_coding_params *cp);
void t2_destroy(t2_coder *t2);
// Bytes written, or TCD_PACKETS_DO_NOT_FIT.
int t2_write_packets(t2_coder *t2, int tileno, tcd_tile *tile, int num_layers, uint8_t *dest, int len,
                     tkw_codestream_info *cstr_info, int tile_part_no, int split_pos, int poc_no, tkw_t2_mode mode,
                     int tile_part_count);
// Bytes consumed, or TCD_PACKETS_DO_NOT_FIT.
int t2_read_packets(t2_coder *t2, uint8_t *src, int len, int tileno, tcd_tile *tile, tkw_codestream_info *cstr_info);

#endif
