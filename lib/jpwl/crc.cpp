/*
 * Builds both CRC tables at compile time, then advances a caller's running CRC by one byte with
 * one table lookup instead of eight bit steps.
 */
#include "jpwl/crc.h"

#include <array>

namespace {

// Entry i: i shifted left by 8, reduced most significant bit first by 0x1021.
constexpr std::array<uint16_t, 256> build_crc16_lookup() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i << 8;
    // Bits pushed above bit 15 do no harm: only bit 15 is tested and the cast below drops them, so
    // i = 1 reaches 0x8000, then 0x11021, stored as 0x1021.
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x8000u) ? (value << 1) ^ 0x1021u : value << 1;
    table[i] = static_cast<uint16_t>(value);
  }
  return table;
}

// Entry i: i reduced least significant bit first by 0xEDB88320.
constexpr std::array<uint32_t, 256> build_crc32_lookup() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint16_t, 256> crc16_lookup = build_crc16_lookup();
constexpr std::array<uint32_t, 256> crc32_lookup = build_crc32_lookup();

static_assert(crc16_lookup[1] == 0x1021, "CCITT table");
static_assert(crc32_lookup[1] == 0x77073096u, "reflected IEEE table");

}  // namespace

void crc16_update_byte(uint16_t *crc, uint8_t byte) {
  // From 0, the first two bytes merely fill the register: 0x12 then 0x34 gives 0x1234.
  const uint16_t value = *crc;
  *crc = static_cast<uint16_t>((value << 8) ^ crc16_lookup[value >> 8] ^ byte);
}

void crc32_update_byte(uint32_t *crc, uint8_t byte) {
  // From 0, leading zero bytes leave the value at 0.
  const uint32_t value = *crc;
  *crc = crc32_lookup[(value ^ byte) & 0xFFu] ^ (value >> 8);
}
