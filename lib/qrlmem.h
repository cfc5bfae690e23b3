// Memory helpers: every allocation and release of the codec library, the
// error-resilience extension and every image plane goes through these.
#ifndef TARNWICK_QRLMEM_H
#define TARNWICK_QRLMEM_H

#include <cstdint>

// A block of size bytes, or null (also for a size of 0).
void *qrlmem_malloc(int32_t size);
// A block of count x size bytes, all 0, or null; the product is checked for overflow.
void *qrlmem_calloc(int32_t count, int32_t size);
// Moves the block to one of the new size, keeping min(old, new) bytes; on
// failure returns null and the caller still owns the old block.
void *qrlmem_realloc(void *block, uint32_t size);
// Releases a block (null is ignored); a refused release stops the process.
void qrlmem_free(void *block);

#endif
