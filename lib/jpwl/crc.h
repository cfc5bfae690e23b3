// CRC-16 (CCITT polynomial 0x1021) and CRC-32 (reflected 0xEDB88320) of the
// error-protection segments: one-byte update steps on a running value that
// the caller starts at 0 and uses unchanged at the end.
#ifndef TARNWICK_JPWL_CRC_H
#define TARNWICK_JPWL_CRC_H

#include <cstdint>

// One CRC-16 step: the table step on the register, then the byte enters at
// its low end.
void crc16_update_byte(uint16_t *crc, uint8_t byte);
// One CRC-32 step, least significant bit first; no start or final inversion.
void crc32_update_byte(uint32_t *crc, uint8_t byte);

#endif
