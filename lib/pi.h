// Packet iterator: the packets of one tile in progression order.
#ifndef TARNWICK_PI_H
#define TARNWICK_PI_H

#include "j2k.h"

// The encoder runs tier-2 as rate trials, which ignore the tile-part windows
// outside cinema mode, and as the final pass, which follows them.
enum tkw_t2_mode { TKW_T2_RATE_TRIAL = 0, TKW_T2_FINAL_PASS = 1 };

struct pktiter_res {
  int32_t precinct_width_exp, precinct_height_exp;
  int32_t pw, ph;
};

struct pktiter_comp {
  int32_t dx, dy;
  int32_t numresolutions;
  pktiter_res *resolutions;
};

// One element per progression change of the tile.
struct pktiter {
  uint8_t tile_parts_on;
  int16_t *included;
  int32_t layer_step;
  int32_t res_step;
  int32_t comp_step;
  int32_t prec_step;
  int32_t compno;
  int32_t resno;
  int32_t precno;
  int32_t layno;
  int32_t starting;
  tkw_poc poc;
  int32_t numcomps;
  pktiter_comp *comps;
  int32_t tx0, ty0, tx1, ty1;
  int32_t x, y;
  int32_t dx, dy;  // the smallest precinct steps; set by the encoder's creation only
};

// Elements of a tile's iterator: one per progression change, at least one.
int pktiter_element_count(const j2k_tile_coding_params *tcp);
pktiter *pktiter_create_decode(tkw_image *image, j2k_coding_params *cp, int tileno);
pktiter *pktiter_create_encode(tkw_image *image, j2k_coding_params *cp, int tileno, tkw_t2_mode mode);
// Sets an element's ranges for one tile-part. The last tile-part of a change
// takes every packet left when the count is below the distinct windows; the
// caller then runs the earlier tile-parts first so that they count as sent.
int pktiter_init_tile_part(pktiter *pi, j2k_coding_params *cp, int tileno, int pino, int tile_part_no, int split_pos,
                           tkw_t2_mode mode, int tile_part_count);
// Tile-part windows of one progression change (span: the change's record as
// the encoder creation filled it): the product of the steps of its order's
// letters up to split_pos (0 to 3), counted up to cap. The position letter of
// RPCL, PCRL and CPRL steps through windows between the precinct grid lines
// of every component and resolution of the element; without an element the
// lines are the multiples of the span's smallest steps (span_dx, span_dy).
int64_t pktiter_count_windows(const pktiter *element, const tkw_poc *span, int split_pos, int64_t cap);
int pktiter_next(pktiter *pi);
void pktiter_destroy(pktiter *pi, j2k_coding_params *cp, int tileno);

#endif
