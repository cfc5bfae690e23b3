// Packet-header bit I/O: MSB-first bits with a 7-bit byte after every 0xFF.
#ifndef TARNWICK_BIO_H
#define TARNWICK_BIO_H

#include <cstdint>

struct bitio {
  uint8_t *start;
  uint8_t *end;
  uint8_t *pos;
  uint32_t window;
  int32_t bits_left;
};

bitio *bitio_create(void);
void bitio_destroy(bitio *bio);
void bitio_start_write(bitio *bio, uint8_t *start, int32_t length);
void bitio_start_read(bitio *bio, uint8_t *start, int32_t length);
void bitio_write(bitio *bio, uint32_t value, int n);
uint32_t bitio_read(bitio *bio, int n);
int bitio_flush(bitio *bio);
int bitio_align_read(bitio *bio);
int32_t bitio_bytes_used(bitio *bio);

#endif
