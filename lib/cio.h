// Byte stream operations used inside the codec (big-endian values).
#ifndef TARNWICK_CIO_H
#define TARNWICK_CIO_H

#include "tarnwick.h"

void stream_seek(tkw_stream *stream, int32_t position);
int32_t stream_bytes_left(tkw_stream *stream);
uint8_t *stream_current_pointer(tkw_stream *stream);
void stream_skip(tkw_stream *stream, int32_t count);
int stream_write_byte(tkw_stream *stream, uint8_t value);
uint8_t stream_read_byte(tkw_stream *stream);
int stream_write_value(tkw_stream *stream, int n, int64_t value);
uint32_t stream_read_value(tkw_stream *stream, int n);
// Enlarges a write stream's buffer so that at least bytes are left after the
// position, keeping the bytes before it (callers reserve at the end of what
// they wrote); 0 after an error message when the buffer cannot grow that far.
int stream_reserve(tkw_stream *stream, int64_t bytes);

// A big-endian length field that counts its own bytes and every byte written
// after it, filled in once those bytes are written. It serves each structure
// whose length is only known at its end:
// - a marker segment: the 2-byte Lxxx written right after the marker;
// - a JP2 box: the 4-byte LBox, the box's first field, so that the length
//   includes the 8-byte box header (LBox and TBox);
// - an error-protection marker segment, like any other marker segment.
// stream_begin_length writes the placeholder; once the body is written,
// stream_end_length fills the field in and leaves the stream after the body.
struct stream_length_field {
  int32_t position;  // of the field's first byte
  int width;         // bytes of the field
};

stream_length_field stream_begin_length(tkw_stream *stream, int width);
// The length written: the bytes from the field's position to the stream position.
int32_t stream_end_length(tkw_stream *stream, stream_length_field field);

#endif
