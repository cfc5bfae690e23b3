/*
 * Sets raw readers up over segments they borrow and never free.
 */
#include "raw.h"

#include "tarnwick.h"

raw_reader *raw_create() { return static_cast<raw_reader *>(qrlmem_malloc(sizeof(raw_reader))); }

void raw_destroy(raw_reader *raw) { qrlmem_free(raw); }

void raw_start_decoder(raw_reader *raw, const uint8_t *segment, uint32_t length) {
  raw->pos = 0;
  // Anything but 0xFF, so the first byte yields eight bits.
  raw->c = 0;
  raw->ct = 0;
  raw->len = length;
  raw->data = segment;
}
