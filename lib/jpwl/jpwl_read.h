// Reading side of the error-protection segments: the EPC, EPB, ESD and RED
// marker handlers of the codestream reader, and, with correction on, the
// Reed-Solomon and CRC correction of the bytes that EPB segments protect,
// made in place in the codestream before the reader parses them.
#ifndef TARNWICK_JPWL_READ_H
#define TARNWICK_JPWL_READ_H

#include <cstdint>

#include "jpwl/rs.h"

struct j2k_codec;

// A place in the codestream that may be unset (all zero: unset).
struct jpwl_post_cell {
  int32_t set;
  int32_t place;
};

// The correction state of one decoder, kept in its codec and started afresh
// for every codestream (all zero is the starting state).
struct jpwl_decoder_state {
  int32_t main_header_epb_found;    // the main-header EPB was found and corrected
  int32_t first_tph_epb_taken;      // the current tile-part header's first EPB was met
  jpwl_post_cell post_cursor;       // where the next EPB of the header continues its post data
  int32_t correction_switched_off;  // the main-header EPB was missing: correction off for this codestream
  // Post-data bytes that may still be checked or corrected in this
  // codestream: a few times its length, more than any chain of EPBs that
  // protects each byte once needs, so that crafted EPBs whose post data
  // overlap cannot make the work grow with the square of the length.
  int64_t post_bytes_allowed;
  // QCC and SOT segments read with correction on; a bad component or tile
  // number is replaced by its count modulo the number of components or tiles.
  int32_t qcc_corrections;
  int32_t sot_corrections;
  rs_coder coder;
};

// EPB types: where the EPB stands, which fixes its pre-data code and length.
enum jpwl_epb_type {
  JPWL_EPB_MAIN_HEADER = 0,      // first EPB of the main header, after SIZ: RS(160, 64)
  JPWL_EPB_TILE_PART_FIRST = 1,  // first EPB of a tile-part header, after SOT: RS(80, 25)
  JPWL_EPB_OTHER = 2,            // any other EPB: RS(40, 13), no pre bytes
  JPWL_EPB_AUTOMATIC = 3         // refused
};

// Starts the correction state for a new codestream and switches correction
// back on when the previous codestream had switched it off.
void jpwl_decoder_start(j2k_codec *j2k);

// Correction step at the marker just read (the stream stands after its
// code): corrects the main-header EPB at SOC, or else tries a tile-part
// header's first EPB 12 bytes on. 1 when it handled an EPB. The stream
// position is left anywhere; the caller reads the marker again.
int jpwl_correct_at_marker(j2k_codec *j2k);

// Corrects the EPB at epb_position (a codestream offset), of the given type
// and pre length, and the post data it protects: post_length bytes, or those
// LDPepb announces when -1, starting at the place of post_cell when one is
// given and set, else after the chain of EPBs that follows the EPB. The
// following EPBs of the chain get their own headers corrected on the way.
// Stores the end of the post data in the cell. Reports the EPB and the
// result. 1 when the EPB was processed; 0 when it was not (absent, out of
// the codestream, pre data beyond repair); a post code the Reed-Solomon
// coder cannot set up also sets J2K_STATE_ERROR. The stream position is kept.
int jpwl_correct_epb_chain(j2k_codec *j2k, int32_t epb_position, int type, int32_t pre_length, int32_t post_length,
                           jpwl_post_cell *post_cell);

// Marker handlers, entered after the 2-byte marker; they leave the stream at
// the first byte after the segment.
void jpwl_read_epc(j2k_codec *j2k);
void jpwl_read_epb(j2k_codec *j2k);
void jpwl_read_esd(j2k_codec *j2k);
void jpwl_read_red(j2k_codec *j2k);

#endif
