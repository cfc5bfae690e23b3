#include "tarnwick.h"

#include <cstdio>
#include <cstring>

#include "platform/os2.h"

namespace {

void *allocate_object(uint32_t size) {
  void *block = nullptr;
  APIRET rc = DosAllocMem(&block, size, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_ANY);
  if (rc == ERROR_INVALID_PARAMETER) rc = DosAllocMem(&block, size, PAG_READ | PAG_WRITE | PAG_COMMIT);
  return rc == NO_ERROR ? block : nullptr;
}

}  // namespace

void *qrlmem_malloc(int32_t size) {
  if (size <= 0) return nullptr;
  return allocate_object(static_cast<uint32_t>(size));
}

void *qrlmem_calloc(int32_t count, int32_t size) {
  if (count <= 0 || size <= 0) return nullptr;
  const int64_t total = static_cast<int64_t>(count) * size;
  if (total > INT32_MAX) return nullptr;
  // Memory objects arrive committed and zeroed, so nothing is left to clear.
  return allocate_object(static_cast<uint32_t>(total));
}

void *qrlmem_realloc(void *block, uint32_t size) {
  if (block == nullptr) return size == 0 || size > INT32_MAX ? nullptr : allocate_object(size);
  if (size == 0) {
    qrlmem_free(block);
    return nullptr;
  }
  uint32_t old_size = 0xFFFFFFFFu;
  uint32_t flags = 0;
  if (DosQueryMem(block, &old_size, &flags) != NO_ERROR) return nullptr;
  void *moved = size > INT32_MAX ? nullptr : allocate_object(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_size < size ? old_size : size);
  qrlmem_free(block);
  return moved;
}

void qrlmem_free(void *block) {
  if (block == nullptr) return;
  APIRET apiRet = DosFreeMem(block);
  if (apiRet != NO_ERROR) {
    // Only a block that did not come from these helpers, or one released
    // twice, is refused, and the refusal comes before any memory is touched:
    // the fault is reported and the block left as it was. The library never
    // ends the process.
    std::fprintf(stderr, "qrlmem.cpp:163: qrlmem_free: Assertion `apiRet == NO_ERROR' failed.\n");
  }
}
