#include "platform/os2.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Every object starts with this header; the caller sees the bytes after it.
struct alignas(16) object_header {
  uint64_t size;
  uint64_t tag;
};

constexpr uint64_t LIVE_TAG = 0x4f53324d454d4f42ull;  // marks a live object
constexpr uint64_t DEAD_TAG = 0x4445414442454546ull;  // marks a released one

int allocations_before_failure = -1;

object_header *header_of(void *block) { return static_cast<object_header *>(block) - 1; }

}  // namespace

void platform_fail_allocation_after(int successes) { allocations_before_failure = successes; }

APIRET DosAllocMem(void **block, uint32_t size, uint32_t flags) {
  const uint32_t needed = PAG_READ | PAG_WRITE | PAG_COMMIT;
  if (block == nullptr || size == 0 || (flags & needed) != needed) return ERROR_INVALID_PARAMETER;
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  auto *header = static_cast<object_header *>(std::calloc(1, sizeof(object_header) + size));
  if (header == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  header->size = size;
  header->tag = LIVE_TAG;
  *block = header + 1;
  return NO_ERROR;
}

APIRET DosQueryMem(void *block, uint32_t *size, uint32_t *flags) {
  if (block == nullptr || size == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
  object_header *header = header_of(block);
  if (header->tag != LIVE_TAG) return ERROR_INVALID_ADDRESS;
  if (header->size < *size) *size = static_cast<uint32_t>(header->size);
  *flags = PAG_READ | PAG_WRITE | PAG_COMMIT;
  return NO_ERROR;
}

APIRET DosFreeMem(void *block) {
  if (block == nullptr) return ERROR_INVALID_ADDRESS;
  object_header *header = header_of(block);
  if (header->tag != LIVE_TAG) return ERROR_INVALID_ADDRESS;
  header->tag = DEAD_TAG;
  std::free(header);
  return NO_ERROR;
}

APIRET DosGetDateTime(DATETIME *datetime) {
  if (datetime == nullptr) return ERROR_INVALID_PARAMETER;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  datetime->hours = static_cast<uint8_t>(local.tm_hour);
  datetime->minutes = static_cast<uint8_t>(local.tm_min);
  datetime->seconds = static_cast<uint8_t>(local.tm_sec);
  datetime->hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  datetime->day = static_cast<uint8_t>(local.tm_mday);
  datetime->month = static_cast<uint8_t>(local.tm_mon + 1);
  datetime->year = static_cast<uint16_t>(local.tm_year + 1900);
  datetime->timezone = static_cast<int16_t>(-local.tm_gmtoff / 60);
  datetime->weekday = static_cast<uint8_t>(local.tm_wday);
  return NO_ERROR;
}
