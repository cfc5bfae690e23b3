// The error-protection pass of the encoder: plans the EPC, EPB and ESD
// segments of a finished codestream, inserts them into a new buffer, fills
// their CRCs, sensitivity values and Reed-Solomon parity, and moves the
// codestream index to the new positions.
#ifndef TARNWICK_JPWL_PROTECT_H
#define TARNWICK_JPWL_PROTECT_H

#include <cstdint>

#include "j2k.h"
#include "jpwl/jpwl_segments.h"
#include "jpwl/rs.h"

constexpr int32_t JPWL_MAX_PLANNED_MARKERS = 512;
// The error of a pass whose codestream index points outside the codestream.
constexpr const char *JPWL_INDEX_MISMATCH = "JPWL: the codestream index does not match the codestream\n";

// One segment to insert. The record named by the code is owned by the plan.
struct jpwl_planned_marker {
  uint32_t code;  // J2K_MS_EPB, J2K_MS_ESD or J2K_MS_EPC
  jpwl_epb_record *epb;
  jpwl_esd_record *esd;
  jpwl_epc_record *epc;
  uint32_t position;  // place in the unprotected buffer before which the segment goes
  // Sort key: the place in the high 32 bits, the rank among the segments of
  // that place in the low ones. After insertion: the segment's position in
  // the protected buffer.
  uint64_t order;
  uint16_t length;  // the segment's length field
};

// The segments of one protection pass, made and released by the pass.
struct jpwl_marker_plan {
  jpwl_planned_marker entries[JPWL_MAX_PLANNED_MARKERS];
  int32_t count;
};

// Where the next EPB's redundancy goes and which bytes it protects: the post
// cursor carries over from one EPB of a header's chain to the next.
struct jpwl_epb_filler {
  j2k_codec *j2k;
  const uint8_t *buffer_start;
  const uint8_t *buffer_end;
  const uint8_t *post_cursor;  // null until the first EPB of a chain sets it
  rs_coder coder;
};

// The whole pass over the codestream in the stream (with the codec's index);
// the stream then owns the protected codestream and stands at its end, with
// the room that was left after the unprotected one still free. 1, or 0 after
// an error message (the encode then fails). Without an index nothing is done.
int jpwl_protect_codestream(j2k_codec *j2k, tkw_stream *stream);

// Fills the plan from the settings and the index, and adds the planned
// segments to every Psot in the unprotected buffer. 0 when the index does
// not match the codestream.
int jpwl_plan_markers(j2k_codec *j2k, tkw_stream *stream, jpwl_marker_plan *plan);

// Plans consecutive EPBs at one place covering post_length bytes, each as
// long as its length field allows; the first of its header (index 0) takes
// first_pre_length bytes before it as pre data. Returns the bytes planned.
uint32_t jpwl_plan_epb_series(j2k_codec *j2k, jpwl_marker_plan *plan, int latest, int packed, int in_main_header,
                              int32_t *index, int32_t method, uint32_t place, int32_t tile, uint32_t first_pre_length,
                              uint32_t post_length);

// Releases every record of the plan and empties it.
void jpwl_release_plan(jpwl_marker_plan *plan);

// -1, 0 or 1 as a's order is below, equal to or above b's.
int jpwl_compare_plan_order(const jpwl_planned_marker *a, const jpwl_planned_marker *b);

// Builds the protected codestream from the plan: the second half of the
// pass. 1, or 0 after an error message.
int jpwl_insert_markers(j2k_codec *j2k, tkw_stream *stream, jpwl_marker_plan *plan);

// Writes the redundancy of the EPB segment at segment: its pre data first,
// then the post data from post_start, or, when that is null, from where the
// previous EPB's post data ended. 1, or 0 after an error message.
int jpwl_epb_fill_redundancy(jpwl_epb_filler *filler, const jpwl_epb_record *epb, uint8_t *segment,
                             const uint8_t *post_start);

#endif
