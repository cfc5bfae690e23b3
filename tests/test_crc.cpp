#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jpwl/crc.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> counting_bytes(int count) {
  std::vector<uint8_t> data(count);
  for (int i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(i);
  return data;
}

uint16_t crc16_of(const std::vector<uint8_t> &data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) crc16_update_byte(&crc, byte);
  return crc;
}

uint32_t crc32_of(const std::vector<uint8_t> &data) {
  uint32_t crc = 0;
  for (uint8_t byte : data) crc32_update_byte(&crc, byte);
  return crc;
}

// Expected values computed independently: CRC-16 as the remainder of the
// message polynomial (no augmentation) modulo 0x11021 by long division;
// CRC-32 as the bitwise complement of Python's binascii.crc32(data, 0xFFFFFFFF),
// which is the register run from 0 without the final inversion.
struct crc_case {
  const char *name;
  std::vector<uint8_t> data;
  uint16_t crc16;
  uint32_t crc32;
};

TEST(Crc, CheckValues) {
  const crc_case cases[] = {
      {"empty", {}, 0x0000, 0x00000000u},
      {"one zero byte", {0x00}, 0x0000, 0x00000000u},
      {"abc", bytes_of("abc"), 0x1EE4, 0xCA6598D0u},
      {"123456789", bytes_of("123456789"), 0xBEEF, 0x2DFD2D88u},
      {"bytes 0 to 255", counting_bytes(256), 0x33FC, 0x2493092Bu},
  };
  for (const crc_case &c : cases) {
    EXPECT_EQ(crc16_of(c.data), c.crc16) << c.name;
    EXPECT_EQ(crc32_of(c.data), c.crc32) << c.name;
  }
}

TEST(Crc, SingleByteStepsGiveTableEntries) {
  // From 0, CRC-16 takes two more zero bytes to move a byte b to the top
  // of its register and reduce it to the table entry of b; CRC-32 reduces at once.
  uint16_t crc16 = 0;
  for (uint8_t byte : {0x01, 0x00, 0x00}) crc16_update_byte(&crc16, byte);
  EXPECT_EQ(crc16, 0x1021);
  uint32_t crc32 = 0;
  crc32_update_byte(&crc32, 0x01);
  EXPECT_EQ(crc32, 0x77073096u);
}

}  // namespace
