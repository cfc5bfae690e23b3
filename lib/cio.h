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
// position, keeping what was written; 0 after an error message when the
// buffer cannot grow that far.
int stream_reserve(tkw_stream *stream, int64_t bytes);

#endif
