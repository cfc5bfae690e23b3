#include "platform/os2.h"

#include <cstdlib>
#include <ctime>
#include <unordered_map>

namespace {

// The live memory objects and their sizes, kept by the emulated system: a
// release or query of anything else is refused without touching the memory
// behind the pointer. Addresses are stored disguised so that a leak checker
// does not count this table as a reference to a forgotten block.
using object_key = uintptr_t;
constexpr object_key KEY_MASK = static_cast<object_key>(0xa5a5a5a5a5a5a5a5ull);

object_key key_of(void *block) { return reinterpret_cast<object_key>(block) ^ KEY_MASK; }

std::unordered_map<object_key, uint32_t> &live_objects() {
  static auto *objects = new std::unordered_map<object_key, uint32_t>();
  return *objects;
}

int allocations_before_failure = -1;

// Counts down the injected-failure budget; true when this allocation must fail.
bool injected_failure_due() {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    return true;
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  return false;
}

}  // namespace

void platform_fail_allocation_after(int successes) { allocations_before_failure = successes; }

APIRET DosAllocMem(void **block, uint32_t size, uint32_t flags) {
  const uint32_t needed = PAG_READ | PAG_WRITE | PAG_COMMIT;
  if (block == nullptr || size == 0 || (flags & needed) != needed) return ERROR_INVALID_PARAMETER;
  if (injected_failure_due()) return ERROR_NOT_ENOUGH_MEMORY;
  void *object = std::calloc(1, size);
  if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  live_objects().emplace(key_of(object), size);
  *block = object;
  return NO_ERROR;
}

APIRET DosQueryMem(void *block, uint32_t *size, uint32_t *flags) {
  if (block == nullptr || size == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
  const auto found = live_objects().find(key_of(block));
  if (found == live_objects().end()) return ERROR_INVALID_ADDRESS;
  if (found->second < *size) *size = found->second;
  *flags = PAG_READ | PAG_WRITE | PAG_COMMIT;
  return NO_ERROR;
}

APIRET DosFreeMem(void *block) {
  const auto found = live_objects().find(key_of(block));
  if (found == live_objects().end()) return ERROR_INVALID_ADDRESS;
  live_objects().erase(found);
  std::free(block);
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
