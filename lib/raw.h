// The raw reader: plain bits of the bypass mode, most significant bit first,
// with the top bit of the byte after every 0xFF skipped.
#ifndef TARNWICK_RAW_H
#define TARNWICK_RAW_H

#include <cstdint>

struct raw_reader {
  uint8_t c;
  int32_t ct;
  uint32_t len;
  int32_t pos;
  const uint8_t *data;
};

raw_reader *raw_create();
void raw_destroy(raw_reader *raw);
void raw_start_decoder(raw_reader *raw, const uint8_t *segment, uint32_t length);

// The next bit; past the end of the segment every bit is 1 and nothing is read.
[[gnu::always_inline]] inline int raw_decode_bit(raw_reader *raw) {
  if (raw->ct == 0) {
    raw->ct = 8;
    if (static_cast<uint32_t>(raw->pos) == raw->len) {
      raw->c = 0xFF;
    } else {
      if (raw->c == 0xFF) raw->ct = 7;
      raw->c = raw->data[raw->pos++];
    }
  }
  --raw->ct;
  return (raw->c >> raw->ct) & 1;
}

#endif
