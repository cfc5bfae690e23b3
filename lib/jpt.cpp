// The JPT-stream reader: a main-header message followed by tile messages,
// whose bodies together are a codestream, decoded by the codestream
// decoder's marker loop. A message body must end at a marker boundary: the
// loop looks for the next message header only before it reads a marker code.
#include "jpt.h"

#include "cio.h"
#include "event.h"
#include "j2k.h"

namespace {

constexpr uint8_t MORE_BYTES = 0x80;
constexpr uint8_t VALUE_BITS = 0x7f;

enum bin_id_indicator { FORBIDDEN = 0, NO_CLASS = 1, CLASS = 2, CLASS_AND_STREAM = 3 };

// Where the reader stands in the stream of messages.
struct jpt_reader {
  jpt_message_header header;
  int32_t body_start;
};

int32_t position_of(tkw_stream *stream) { return tkw_get_stream_position(stream); }

void start_body(jpt_reader *reader, tkw_stream *stream, tkw_codec *codec) {
  jpt_read_message_header(codec, stream, &reader->header);
  reader->body_start = position_of(stream);
}

// Before each marker code: at the end of the data the codestream ends; at the
// end of a message body the next message must be a tile message.
j2k_gate_outcome at_message_boundary(j2k_codec *j2k, void *context) {
  auto *reader = static_cast<jpt_reader *>(context);
  tkw_stream *stream = j2k->stream;
  for (;;) {
    if (stream_bytes_left(stream) == 0) return j2k_gate_outcome::end;
    if (int64_t{position_of(stream)} - reader->body_start != reader->header.length) return j2k_gate_outcome::read_marker;
    start_body(reader, stream, j2k->codec);
    if (reader->header.class_id != JPT_CLASS_TILE) {
      event_message(j2k->codec, TKW_EVENT_ERROR, "[JPT-stream] : Expecting Tile info !\n");
      return j2k_gate_outcome::fail;
    }
  }
}

}  // namespace

void jpt_message_header_clear(jpt_message_header *header) { *header = jpt_message_header{}; }

void jpt_message_header_reset(jpt_message_header *header) {
  const uint32_t class_id = header->class_id;
  const uint32_t stream_id = header->stream_id;
  jpt_message_header_clear(header);
  header->class_id = class_id;
  header->stream_id = stream_id;
}

uint32_t jpt_read_vbas(tkw_stream *stream, uint32_t value) {
  uint8_t byte = 0;
  do {
    byte = stream_read_byte(stream);
    value = (value << 7) | (byte & VALUE_BITS);
  } while (byte & MORE_BYTES);
  return value;
}

void jpt_read_message_header(tkw_codec *codec, tkw_stream *stream, jpt_message_header *header) {
  jpt_message_header_reset(header);
  const uint8_t first = stream_read_byte(stream);
  const int indicator = (first >> 5) & 3;
  if (indicator == FORBIDDEN)
    event_message(codec, TKW_EVENT_ERROR, "Forbidden value encounter in message header !!\n");
  header->is_last = (first >> 4) & 1;
  header->bin_id = first & 0x0f;
  if (first & MORE_BYTES) header->bin_id = jpt_read_vbas(stream, header->bin_id);
  if (indicator == CLASS || indicator == CLASS_AND_STREAM) header->class_id = jpt_read_vbas(stream, 0);
  if (indicator == CLASS_AND_STREAM) header->stream_id = jpt_read_vbas(stream, 0);
  header->offset = jpt_read_vbas(stream, 0);
  header->length = jpt_read_vbas(stream, 0);
  if (header->class_id & 1) header->aux = jpt_read_vbas(stream, 0);
}

tkw_image *j2k_decode_jpt_messages(j2k_codec *j2k, tkw_stream *stream) {
  if (j2k == nullptr || stream == nullptr) return nullptr;
  jpt_reader reader{};
  start_body(&reader, stream, j2k->codec);
  if (reader.header.class_id != JPT_CLASS_MAIN_HEADER) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "[JPT-stream] : Expecting Main header first [class_Id %d] !\n",
                  static_cast<int>(reader.header.class_id));
    return nullptr;
  }
  return j2k_decode_markers(j2k, stream, nullptr, at_message_boundary, &reader);
}
