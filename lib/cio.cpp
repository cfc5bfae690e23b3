/*
 * Moves bytes through one bounded memory buffer, which is the caller's when reading and allocated
 * here when writing. Multi-byte values go through the single-byte functions, which check the end
 * of the buffer, while seeks and skips are clamped to it. Growing a write stream replaces its
 * buffer, so positions kept across other calls must be offsets rather than pointers. Length fields
 * rely on this: they remember an offset, and are filled in by seeking back once the body is
 * written.
 */
#include "cio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "event.h"
#include "j2k.h"
#include "jp2.h"
#include "tarnwick.h"

namespace {

// The coding parameters whose image_bits size a write stream, or null.
j2k_coding_params *encoder_params_of(tkw_codec *codec) {
  // The format decides which member is looked at; a JP2 codec reaches its parameters through the
  // J2K codec inside it.
  if (codec->codec_format == TKW_CODEC_J2K && codec->j2k != nullptr) return codec->j2k->cp;
  if (codec->codec_format == TKW_CODEC_JP2 && codec->jp2 != nullptr && codec->jp2->j2k != nullptr)
    return codec->jp2->j2k->cp;
  return nullptr;
}

// Seeks and skips are clamped to the buffer, so the position never leaves it.
void move_to(tkw_stream *stream, int64_t position) {
  if (position < 0) position = 0;
  if (position > stream->end - stream->start) position = stream->end - stream->start;
  stream->current = stream->start + position;
}

}  // namespace

tkw_stream *tkw_open_stream(tkw_codec *codec, uint8_t *buffer, int32_t length) {
  auto *stream = static_cast<tkw_stream *>(qrlmem_calloc(1, sizeof(tkw_stream)));
  if (stream == nullptr) return nullptr;
  stream->codec = codec;
  // A non-empty buffer means reading. Writing needs both a null buffer and a zero length; other
  // mixes, such as a buffer of length 0, return null, as does a codec that has no coding
  // parameters yet.
  if (buffer != nullptr && length > 0) {
    stream->mode = TKW_STREAM_READ;
    stream->buffer = buffer;
    stream->length = length;
  } else {
    j2k_coding_params *cp = (buffer == nullptr && length == 0 && codec != nullptr) ? encoder_params_of(codec) : nullptr;
    if (cp == nullptr) {
      qrlmem_free(stream);
      return nullptr;
    }
    // 1.3 times the raw samples plus 2000 bytes; a size the platform cannot
    // give is an allocation failure.
    const double size = static_cast<double>(cp->image_bits) * 0.1625 + 2000.0;
    stream->mode = TKW_STREAM_WRITE;
    // 0.1625 is 1.3 / 8, from bits to bytes: image_bits of 100663296 gives 16359785 bytes.
    stream->length = size <= INT32_MAX ? static_cast<int32_t>(size) : 0;
    stream->buffer = static_cast<uint8_t *>(qrlmem_malloc(stream->length));
    if (stream->buffer == nullptr) {
      event_message(codec, TKW_EVENT_ERROR, "Error allocating memory for compressed bitstream\n");
      qrlmem_free(stream);
      return nullptr;
    }
  }
  stream->start = stream->current = stream->buffer;
  stream->end = stream->buffer + stream->length;
  return stream;
}

void tkw_close_stream(tkw_stream *stream) {
  if (stream == nullptr) return;
  // A read stream's buffer still belongs to the caller, so just the stream itself is released.
  if (stream->mode == TKW_STREAM_WRITE) qrlmem_free(stream->buffer);
  qrlmem_free(stream);
}

int32_t tkw_get_stream_position(tkw_stream *stream) { return static_cast<int32_t>(stream->current - stream->start); }

void stream_seek(tkw_stream *stream, int32_t position) { move_to(stream, position); }

int32_t stream_bytes_left(tkw_stream *stream) { return static_cast<int32_t>(stream->end - stream->current); }

uint8_t *stream_current_pointer(tkw_stream *stream) { return stream->current; }

void stream_skip(tkw_stream *stream, int32_t count) {
  // The sum is formed in 64 bits so that a large count cannot overflow before move_to clamps it; a
  // negative count moves backwards.
  move_to(stream, static_cast<int64_t>(stream->current - stream->start) + count);
}

int stream_write_byte(tkw_stream *stream, uint8_t value) {
  if (stream->current >= stream->end) {
    event_message(stream->codec, TKW_EVENT_ERROR, "write error\n");
    // Nothing here resets this flag, so a caller can make many writes and test it once at the end.
    stream->write_failed = 1;
    return 0;
  }
  *stream->current++ = value;
  return 1;
}

uint8_t stream_read_byte(tkw_stream *stream) {
  if (stream->current >= stream->end) {
    if (stream->codec != nullptr)
      event_message(stream->codec, TKW_EVENT_ERROR,
                    "read error: passed the end of the codestream (start = %d, current = %d, end = %d\n", 0,
                    static_cast<int>(stream->current - stream->start), static_cast<int>(stream->end - stream->start));
    // The position stays at the end, and the zero looks like a real zero byte, so callers that
    // must tell them apart check stream_bytes_left first.
    return 0;
  }
  return *stream->current++;
}

// Bytes beyond the eighth repeat the sign, so every shift stays inside 64 bits.
int stream_write_value(tkw_stream *stream, int n, int64_t value) {
  // The most significant byte goes first: n = 2 and 0x1234 write 0x12, then 0x34. A failure midway
  // returns 0 but leaves the earlier bytes written.
  for (int i = n - 1; i >= 0; --i) {
    const int shift = i < 8 ? 8 * i : 63;
    if (!stream_write_byte(stream, static_cast<uint8_t>((value >> shift) & 0xff))) return 0;
  }
  return n;
}

// Only the last four bytes read can reach the 32-bit result.
uint32_t stream_read_value(tkw_stream *stream, int n) {
  uint32_t value = 0;
  // Every byte is consumed even when it is not kept: n = 6 moves six bytes on and returns the last
  // four.
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t byte = stream_read_byte(stream);
    if (i < 4) value += byte << (8 * i);
  }
  return value;
}

int stream_reserve(tkw_stream *stream, int64_t bytes) {
  // With length 1000, position 900 and 300 bytes asked for, 100 are left and 200 missing, so 1200
  // are needed and doubling gives 2000.
  const int64_t missing = bytes - stream_bytes_left(stream);
  if (missing <= 0) return 1;
  const int64_t needed = stream->length + missing;
  if (stream->mode != TKW_STREAM_WRITE || needed > INT32_MAX) {
    event_message(stream->codec, TKW_EVENT_ERROR, "Cannot encode: the codestream would exceed 2 GB\n");
    return 0;
  }
  // The buffer at least doubles, so that many small tiles move it only a few
  // times; only the bytes before the position move, so that the rest of the
  // fresh buffer takes no memory before it is written.
  const int64_t length = std::min<int64_t>(std::max<int64_t>(needed, 2 * int64_t{stream->length}), INT32_MAX);
  auto *buffer = static_cast<uint8_t *>(qrlmem_malloc(static_cast<int32_t>(length)));
  if (buffer == nullptr) {
    event_message(stream->codec, TKW_EVENT_ERROR, "Out of memory\n");
    return 0;
  }
  // Taken before the pointers change, because it is measured from the old start.
  const int32_t position = tkw_get_stream_position(stream);
  std::memcpy(buffer, stream->buffer, static_cast<size_t>(position));
  // Pointers obtained earlier from stream_current_pointer are invalid from here on.
  qrlmem_free(stream->buffer);
  stream->buffer = stream->start = buffer;
  stream->length = static_cast<int32_t>(length);
  stream->end = buffer + length;
  stream->current = buffer + position;
  return 1;
}

stream_length_field stream_begin_length(tkw_stream *stream, int width) {
  const stream_length_field field = {tkw_get_stream_position(stream), width};
  // The zeros reserve the field's room, so that the body written next lands in its final place.
  stream_write_value(stream, width, 0);
  return field;
}

int32_t stream_end_length(tkw_stream *stream, stream_length_field field) {
  const int32_t end = tkw_get_stream_position(stream);
  // The field counts itself: at position 10 with width 2 and a 5-byte body, end is 17 and the
  // length 7. It must fit the width, since just the low bytes are stored.
  const int32_t length = end - field.position;
  stream_seek(stream, field.position);
  stream_write_value(stream, field.width, length);
  stream_seek(stream, end);
  return length;
}
