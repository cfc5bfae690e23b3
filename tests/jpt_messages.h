// The tests' own JPT-stream writer: message headers and the messages of a
// codestream (its main header, then one message per tile-part).
#ifndef TARNWICK_JPT_MESSAGES_H
#define TARNWICK_JPT_MESSAGES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codestream_walker.h"
#include "jp2_boxes.h"

// A variable-length value: 7 bits a byte, bit 7 set while another follows.
inline void put_vbas(bytes_t &out, uint32_t value) {
  int groups = 1;
  while (groups < 5 && (value >> (7 * groups)) != 0) ++groups;
  for (int i = groups - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>((i > 0 ? 0x80 : 0) | ((value >> (7 * i)) & 0x7f)));
}

struct test_message {
  uint32_t bin_id = 0;
  int indicator = 2;  // 1 no class, 2 class, 3 class and codestream number
  uint32_t class_id = 4;
  uint32_t offset = 0;
  bool is_last = true;
  bytes_t body;
};

inline bytes_t message_bytes(const test_message &m) {
  bytes_t out;
  int extra = 0;
  while (extra < 4 && (m.bin_id >> (4 + 7 * extra)) != 0) ++extra;
  out.push_back(static_cast<uint8_t>((extra > 0 ? 0x80 : 0) | m.indicator << 5 | (m.is_last ? 0x10 : 0) |
                                     ((m.bin_id >> (7 * extra)) & 0x0f)));
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>((i > 0 ? 0x80 : 0) | ((m.bin_id >> (7 * i)) & 0x7f)));
  if (m.indicator >= 2) put_vbas(out, m.class_id);
  if (m.indicator == 3) put_vbas(out, 0);
  put_vbas(out, m.offset);
  put_vbas(out, static_cast<uint32_t>(m.body.size()));
  if (m.class_id & 1) put_vbas(out, 0);
  out.insert(out.end(), m.body.begin(), m.body.end());
  return out;
}

inline bytes_t slice(const bytes_t &bytes, size_t from, size_t to) {
  return bytes_t(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// The messages of a codestream: its main header in a class-6 message, each
// tile-part in a class-4 message of its tile's bin (EOC in the last one when
// asked), the class given once and then carried over.
inline std::vector<test_message> messages_of(const bytes_t &codestream, bool with_eoc) {
  const walked_codestream walked = codestream_walker(codestream).walk();
  EXPECT_EQ(walked.error, "");
  std::vector<test_message> messages{{0, 2, 6, 0, true, slice(codestream, 0, walked.main_header_end)}};
  for (size_t i = 0; i < walked.parts.size(); ++i) {
    const walked_tile_part &part = walked.parts[i];
    const size_t end = i + 1 < walked.parts.size() ? walked.parts[i + 1].sot_pos : codestream.size() - (with_eoc ? 0 : 2);
    messages.push_back({static_cast<uint32_t>(part.tile), i == 0 ? 2 : 1, 4, 0, false, slice(codestream, part.sot_pos, end)});
  }
  return messages;
}

inline bytes_t stream_of(const std::vector<test_message> &messages) {
  bytes_t out;
  for (const test_message &m : messages) {
    const bytes_t b = message_bytes(m);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

#endif
