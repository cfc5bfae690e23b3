#include "platform/os2.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

// The live memory objects and their sizes, kept by the emulated system: a
// release or query of anything else is refused without touching the memory
// behind the pointer. Addresses are stored disguised so that a leak checker
// does not count this table as a reference to a forgotten block. The table is
// split into shards by address, each behind its own lock, so that threads
// allocating at once rarely wait for each other.
using object_key = uintptr_t;
constexpr object_key KEY_MASK = static_cast<object_key>(0xa5a5a5a5a5a5a5a5ull);
constexpr int SHARD_COUNT = 64;

struct object_shard {
  std::mutex lock;
  std::unordered_map<object_key, uint32_t> sizes;
};

object_key key_of(void *block) { return reinterpret_cast<object_key>(block) ^ KEY_MASK; }

// The shard of an address: blocks are at least 16 bytes apart, so the bits
// above the fourth pick it, mixed so that regular strides spread out.
object_shard &shard_of(void *block) {
  static auto *shards = new object_shard[SHARD_COUNT];
  const uint64_t mixed = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >> 4) * 0x9E3779B97F4A7C15ull;
  return shards[mixed >> 58];
}

std::atomic<int> allocations_before_failure{-1};

// Counts down the injected-failure budget; true when this allocation must fail.
bool injected_failure_due() {
  int budget = allocations_before_failure.load(std::memory_order_relaxed);
  while (budget >= 0) {
    const int next = budget == 0 ? -1 : budget - 1;
    if (allocations_before_failure.compare_exchange_weak(budget, next, std::memory_order_relaxed)) return budget == 0;
  }
  return false;
}

}  // namespace

void platform_fail_allocation_after(int successes) {
  allocations_before_failure.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

APIRET DosAllocMem(void **block, uint32_t size, uint32_t flags) {
  const uint32_t needed = PAG_READ | PAG_WRITE | PAG_COMMIT;
  if (block == nullptr || size == 0 || (flags & needed) != needed) return ERROR_INVALID_PARAMETER;
  if (injected_failure_due()) return ERROR_NOT_ENOUGH_MEMORY;
  void *object = std::calloc(1, size);
  if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  object_shard &shard = shard_of(object);
  {
    const std::lock_guard<std::mutex> hold(shard.lock);
    shard.sizes.emplace(key_of(object), size);
  }
  *block = object;
  return NO_ERROR;
}

APIRET DosQueryMem(void *block, uint32_t *size, uint32_t *flags) {
  if (block == nullptr || size == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
  object_shard &shard = shard_of(block);
  const std::lock_guard<std::mutex> hold(shard.lock);
  const auto found = shard.sizes.find(key_of(block));
  if (found == shard.sizes.end()) return ERROR_INVALID_ADDRESS;
  if (found->second < *size) *size = found->second;
  *flags = PAG_READ | PAG_WRITE | PAG_COMMIT;
  return NO_ERROR;
}

APIRET DosFreeMem(void *block) {
  object_shard &shard = shard_of(block);
  {
    const std::lock_guard<std::mutex> hold(shard.lock);
    if (shard.sizes.erase(key_of(block)) == 0) return ERROR_INVALID_ADDRESS;
  }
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
