// Packet-header bit I/O: MSB-first bits with a 7-bit byte after every 0xFF.
#include "bio.h"

#include "tarnwick.h"

namespace {

// Moves the current byte up into bits 15..8 and sets the room of the next
// byte: 7 bits after a 0xFF so that no marker code can appear.
void shift_window(bitio *bio) {
  bio->window = (bio->window << 8) & 0xFFFF;
  bio->bits_left = bio->window == 0xFF00 ? 7 : 8;
}

// Writes the completed byte; a byte beyond the range is dropped (flush reports it).
int store_byte(bitio *bio) {
  shift_window(bio);
  if (bio->pos >= bio->end) return 1;
  *bio->pos++ = static_cast<uint8_t>(bio->window >> 8);
  return 0;
}

// Loads the next byte into bits 7..0; past the range it reads as zero.
int load_byte(bitio *bio) {
  shift_window(bio);
  if (bio->pos >= bio->end) return 1;
  bio->window |= *bio->pos++;
  return 0;
}

void write_bit(bitio *bio, uint32_t bit) {
  if (bio->bits_left == 0) store_byte(bio);
  bio->bits_left--;
  bio->window |= bit << bio->bits_left;
}

void start(bitio *bio, uint8_t *start, int32_t length, int32_t bits_left) {
  bio->start = start;
  bio->pos = start;
  bio->end = start + (length > 0 ? length : 0);
  bio->window = 0;
  bio->bits_left = bits_left;
}

}  // namespace

bitio *bitio_create(void) { return static_cast<bitio *>(qrlmem_calloc(1, sizeof(bitio))); }

void bitio_destroy(bitio *bio) { qrlmem_free(bio); }

void bitio_start_write(bitio *bio, uint8_t *range, int32_t length) { start(bio, range, length, 8); }

void bitio_start_read(bitio *bio, uint8_t *range, int32_t length) { start(bio, range, length, 0); }

// The bits go into the window as many at a time as the current byte has
// room for; bits above the 32 of the value are zeros.
void bitio_write(bitio *bio, uint32_t value, int n) {
  for (; n > 32; --n) write_bit(bio, 0);
  while (n > 0) {
    if (bio->bits_left == 0) store_byte(bio);
    const int take = n < bio->bits_left ? n : bio->bits_left;
    n -= take;
    bio->bits_left -= take;
    bio->window |= ((value >> n) & ((1u << take) - 1)) << bio->bits_left;
  }
}

// The bits come out of the window as many at a time as the current byte
// still holds; bits above the 32 of the value are dropped.
uint32_t bitio_read(bitio *bio, int n) {
  uint32_t value = 0;
  while (n > 0) {
    if (bio->bits_left == 0) load_byte(bio);
    const int take = n < bio->bits_left ? n : bio->bits_left;
    n -= take;
    bio->bits_left -= take;
    value = (value << take) | ((bio->window >> bio->bits_left) & ((1u << take) - 1));
  }
  return value;
}

int bitio_flush(bitio *bio) {
  bio->bits_left = 0;
  if (store_byte(bio)) return 1;
  if (bio->bits_left == 7) {
    bio->bits_left = 0;
    if (store_byte(bio)) return 1;
  }
  return 0;
}

int bitio_align_read(bitio *bio) {
  bio->bits_left = 0;
  if ((bio->window & 0xFF) == 0xFF) {
    if (load_byte(bio)) return 1;
    bio->bits_left = 0;
  }
  return 0;
}

int32_t bitio_bytes_used(bitio *bio) { return static_cast<int32_t>(bio->pos - bio->start); }
