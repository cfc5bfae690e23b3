// The decoder's marker table, shared with the tests that drive the marker
// readers one segment at a time.
#ifndef TARNWICK_J2K_MARKER_TABLE_H
#define TARNWICK_J2K_MARKER_TABLE_H

#include "j2k.h"

// A marker code, the decoder states it is allowed in, and its handler (none
// for a marker that only stands inside tile-part data).
struct j2k_marker_handler_row {
  int code;
  int states;
  void (*handler)(j2k_codec *);
};

// The row of a marker code; every code the table does not name gets the row
// of unknown markers, whose code is 0.
const j2k_marker_handler_row &j2k_marker_row(int code);

#endif
