// JPT-stream message headers (JPIP, ISO/IEC 15444-9): each message carries a
// piece of one data-bin; its header says which bin and where the piece lies.
#ifndef TARNWICK_JPT_H
#define TARNWICK_JPT_H

#include <cstdint>

#include "tarnwick.h"

constexpr uint32_t JPT_CLASS_TILE = 4;
constexpr uint32_t JPT_CLASS_MAIN_HEADER = 6;

// One message header as read; class_id and stream_id keep their values from
// the message before when a header does not give them.
struct jpt_message_header {
  uint32_t bin_id;
  uint32_t is_last;
  uint32_t class_id;
  uint32_t stream_id;
  uint32_t offset;
  uint32_t length;
  uint32_t aux;
};

// All fields 0.
void jpt_message_header_clear(jpt_message_header *header);
// All fields 0 but class_id and stream_id.
void jpt_message_header_reset(jpt_message_header *header);
// Reads one variable-length value (7 bits a byte, bit 7 set while another
// byte follows), continuing the given value.
uint32_t jpt_read_vbas(tkw_stream *stream, uint32_t value);
// Reads one message header at the stream position; errors go to the codec's handlers.
void jpt_read_message_header(tkw_codec *codec, tkw_stream *stream, jpt_message_header *header);

#endif
