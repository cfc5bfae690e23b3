#include "cio.h"

#include <cstdint>

#include "event.h"
#include "j2k.h"
#include "qrlmem.h"

namespace {

// The coding parameters whose image_bits size a write stream, or null.
j2k_coding_params *encoder_params_of(tkw_codec *codec) {
  if (codec->codec_format == TKW_CODEC_J2K && codec->j2k != nullptr) return codec->j2k->cp;
  return nullptr;
}

}  // namespace

tkw_stream *tkw_open_stream(tkw_codec *codec, uint8_t *buffer, int32_t length) {
  auto *stream = static_cast<tkw_stream *>(qrlmem_calloc(1, sizeof(tkw_stream)));
  if (stream == nullptr) return nullptr;
  stream->codec = codec;
  if (buffer != nullptr && length > 0) {
    stream->mode = TKW_STREAM_READ;
    stream->buffer = buffer;
    stream->length = length;
  } else {
    j2k_coding_params *cp = (buffer == nullptr && length == 0 && codec != nullptr) ? encoder_params_of(codec) : nullptr;
    const double size = cp != nullptr ? static_cast<double>(cp->image_bits) * 0.1625 + 2000.0 : 0.0;
    if (size <= 0.0 || size > INT32_MAX) {
      qrlmem_free(stream);
      return nullptr;
    }
    stream->mode = TKW_STREAM_WRITE;
    stream->length = static_cast<int32_t>(size);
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
  if (stream->mode == TKW_STREAM_WRITE) qrlmem_free(stream->buffer);
  qrlmem_free(stream);
}

int32_t tkw_get_stream_position(tkw_stream *stream) { return static_cast<int32_t>(stream->current - stream->start); }

// Seeks and skips are clamped to the buffer, so the position never leaves it.
void stream_seek(tkw_stream *stream, int32_t position) {
  if (position < 0) position = 0;
  if (position > stream->length) position = stream->length;
  stream->current = stream->start + position;
}

int32_t stream_bytes_left(tkw_stream *stream) { return static_cast<int32_t>(stream->end - stream->current); }

uint8_t *stream_current_pointer(tkw_stream *stream) { return stream->current; }

void stream_skip(tkw_stream *stream, int32_t count) {
  stream_seek(stream, static_cast<int32_t>(stream->current - stream->start) + count);
}

int stream_write_byte(tkw_stream *stream, uint8_t value) {
  if (stream->current >= stream->end) {
    event_message(stream->codec, TKW_EVENT_ERROR, "write error\n");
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
    return 0;
  }
  return *stream->current++;
}

int stream_write_value(tkw_stream *stream, int n, int64_t value) {
  for (int i = n - 1; i >= 0; --i) {
    if (!stream_write_byte(stream, static_cast<uint8_t>((value >> (8 * i)) & 0xff))) return 0;
  }
  return n;
}

uint32_t stream_read_value(tkw_stream *stream, int n) {
  uint32_t value = 0;
  for (int i = n - 1; i >= 0; --i) value += static_cast<uint32_t>(stream_read_byte(stream)) << (8 * i);
  return value;
}
