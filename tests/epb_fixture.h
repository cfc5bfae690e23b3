// A small builder of error-protected codestreams for the tests: it inserts
// EPB segments into a clean codestream the way the error-protection writer
// lays them out (an EPB after SIZ, a first EPB after each SOT, optionally a
// packet EPB after it protecting the tile-part's data) and fills their
// Reed-Solomon parity and CRCs with the library's coder.
#ifndef TARNWICK_EPB_FIXTURE_H
#define TARNWICK_EPB_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpwl/crc.h"
#include "jpwl/rs.h"

namespace epb_fixture {

// Protection settings: 0 none, 1 predefined (the pre-data code), 16 CRC-16,
// 32 CRC-32, 37 to 128 RS(n, 32); -1 leaves the EPB out.
struct protection {
  int main_header = 1;
  int tile_part_header = 1;
  int packets = -1;
};

struct rs_pair {
  int n;
  int k;
};

constexpr rs_pair MAIN_HEADER_CODE{160, 64};
constexpr rs_pair TILE_PART_CODE{80, 25};
constexpr rs_pair OTHER_CODE{40, 13};

// One inserted EPB, positions in the protected codestream.
struct epb {
  size_t position = 0;
  size_t pre_length = 0;
  rs_pair pre{};
  int method = 0;
  uint8_t depb = 0;
  size_t post_start = 0;
  size_t post_length = 0;
  size_t segment = 0;  // Lepb + 2

  size_t pre_redundancy() const { return (pre.n - pre.k) * ((pre_length + 13 + pre.k - 1) / pre.k); }
  rs_pair post_code() const { return method == 1 ? pre : rs_pair{method, 32}; }
  size_t post_redundancy() const {
    if (method == 16 || method == 32) return method / 8;
    if (method == 0) return 0;
    const rs_pair code = post_code();
    return (code.n - code.k) * ((post_length + code.k - 1) / code.k);
  }
  size_t parity_start() const { return position + 13; }
  size_t post_parity_start() const { return parity_start() + pre_redundancy(); }
};

struct protected_codestream {
  std::vector<uint8_t> bytes;
  std::vector<epb> epbs;  // main-header EPB first, then per tile-part in order
};

inline uint32_t be_at(const std::vector<uint8_t> &b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

inline void put_be(std::vector<uint8_t> &b, size_t at, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i, value >>= 8) b[at + i] = static_cast<uint8_t>(value);
}

inline uint32_t pepb_of(int method) {
  if (method == 0) return 0xFFFFFFFFu;
  if (method == 1) return 0;
  if (method == 16 || method == 32) return 0x10000000u + static_cast<uint32_t>(method / 32);
  return 0x20000020u + static_cast<uint32_t>(method) * 256u;
}

// Appends the EPB's segment with its fields and zero redundancy.
inline void append_epb(std::vector<uint8_t> &out, epb &e) {
  e.position = out.size();
  e.segment = 13 + e.pre_redundancy() + e.post_redundancy();
  out.resize(out.size() + e.segment, 0);
  put_be(out, e.position, 0xFF66, 2);
  put_be(out, e.position + 2, static_cast<uint32_t>(e.segment - 2), 2);
  out[e.position + 4] = e.depb;
  put_be(out, e.position + 5, static_cast<uint32_t>(e.pre_length + 13 + e.post_length), 4);
  put_be(out, e.position + 9, pepb_of(e.method), 4);
}

// Writes the parity of data in codewords of k bytes at parity.
inline void encode_with(rs_pair code, const uint8_t *data, size_t length, uint8_t *parity) {
  rs_coder coder;
  rs_setup(&coder, 255 - (code.n - code.k));
  for (size_t done = 0; done < length; done += code.k, parity += code.n - code.k) {
    uint8_t message[255] = {};
    const size_t piece = length - done < static_cast<size_t>(code.k) ? length - done : code.k;
    for (size_t i = 0; i < piece; ++i) message[i] = data[done + i];
    rs_encode_block(&coder, message, parity);
  }
}

inline void fill_epb(std::vector<uint8_t> &out, const epb &e) {
  encode_with(e.pre, &out[e.position - e.pre_length], e.pre_length + 13, &out[e.parity_start()]);
  const uint8_t *post = out.data() + e.post_start;
  if (e.method == 16) {
    uint16_t crc = 0;
    for (size_t i = 0; i < e.post_length; ++i) crc16_update_byte(&crc, post[i]);
    put_be(out, e.post_parity_start(), crc, 2);
  } else if (e.method == 32) {
    uint32_t crc = 0;
    for (size_t i = 0; i < e.post_length; ++i) crc32_update_byte(&crc, post[i]);
    put_be(out, e.post_parity_start(), crc, 4);
  } else if (e.method != 0) {
    encode_with(e.post_code(), post, e.post_length, &out[e.post_parity_start()]);
  }
}

// The clean codestream with EPBs inserted and filled. Tile-parts are found
// by their SOT chain; each must carry its real Psot.
inline protected_codestream protect(const std::vector<uint8_t> &clean, const protection &spec) {
  protected_codestream result;
  std::vector<uint8_t> &out = result.bytes;
  const size_t after_siz = be_at(clean, 4, 2) + 4;
  size_t at = after_siz;
  while (be_at(clean, at, 2) != 0xFF90) at += 2 + be_at(clean, at + 2, 2);
  out.assign(clean.begin(), clean.begin() + static_cast<long>(after_siz));
  if (spec.main_header >= 0) {
    epb e;
    e.pre_length = after_siz;
    e.pre = MAIN_HEADER_CODE;
    e.method = spec.main_header;
    e.depb = 0xC0;
    e.post_length = at - after_siz;
    append_epb(out, e);
    e.post_start = out.size();
    result.epbs.push_back(e);
  }
  out.insert(out.end(), clean.begin() + static_cast<long>(after_siz), clean.begin() + static_cast<long>(at));
  while (at + 12 <= clean.size() && be_at(clean, at, 2) == 0xFF90) {
    const size_t psot = be_at(clean, at + 6, 4);
    size_t sod = at + 12;
    while (be_at(clean, sod, 2) != 0xFF93) sod += 2 + be_at(clean, sod + 2, 2);
    const size_t sot = out.size();
    out.insert(out.end(), clean.begin() + static_cast<long>(at), clean.begin() + static_cast<long>(at + 12));
    const size_t first = result.epbs.size();
    if (spec.tile_part_header >= 0) {
      epb e;
      e.pre_length = 12;
      e.pre = TILE_PART_CODE;
      e.method = spec.tile_part_header;
      e.depb = spec.packets >= 0 ? 0x80 : 0xC0;
      e.post_length = sod + 2 - (at + 12);
      append_epb(out, e);
      result.epbs.push_back(e);
    }
    if (spec.packets >= 0) {
      epb e;
      e.pre = OTHER_CODE;
      e.method = spec.packets;
      e.depb = spec.tile_part_header >= 0 ? 0xC1 : 0xC0;
      e.post_length = at + psot - (sod + 2);
      append_epb(out, e);
      result.epbs.push_back(e);
    }
    size_t post = out.size();
    for (size_t i = first; i < result.epbs.size(); ++i) {
      result.epbs[i].post_start = post;
      post += result.epbs[i].post_length;
    }
    out.insert(out.end(), clean.begin() + static_cast<long>(at + 12), clean.begin() + static_cast<long>(at + psot));
    put_be(out, sot + 6, static_cast<uint32_t>(out.size() - sot), 4);
    at += psot;
  }
  out.insert(out.end(), clean.begin() + static_cast<long>(at), clean.end());
  for (const epb &e : result.epbs) fill_epb(out, e);
  return result;
}

}  // namespace epb_fixture

#endif
