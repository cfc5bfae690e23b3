#include "platform/os2.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The live memory objects and their sizes, kept by the emulated system: a
// release or query of anything else is refused without touching the memory
// behind the pointer. Addresses are stored disguised so that a leak checker
// does not count this table as a reference to a forgotten block. The table is
// split into shards by address, each behind its own lock, so that threads
// allocating at once rarely wait for each other. Each shard is one flat
// open-addressing table (linear probing, at most half full), so that keeping
// an object costs no allocation of its own.
using object_key = uintptr_t;
constexpr object_key KEY_MASK = static_cast<object_key>(0xa5a5a5a5a5a5a5a5ull);
constexpr int SHARD_BITS = 6;
constexpr int SHARD_COUNT = 1 << SHARD_BITS;
constexpr size_t FIRST_CAPACITY = 64;

// A slot of a shard; key 0 marks a free slot (no block address disguises to 0,
// the mask being odd).
struct object_slot {
  object_key key;
  uint32_t size;
};

// The lock of a shard: held only while a slot is found, filled or freed, so
// a waiter yields its processor rather than sleeping on a system mutex,
// whose calls cost more than the table work itself when grids of small tiles
// make and release millions of objects.
class shard_lock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct object_shard {
  shard_lock lock;
  object_slot *slots = nullptr;
  size_t capacity = 0;  // a power of two
  size_t used = 0;
};

object_key key_of(void *block) { return reinterpret_cast<object_key>(block) ^ KEY_MASK; }

// The shard of a block is picked by its 64 KiB region of the address space
// (mixed, so that regions spread over the shards); within the shard the home
// slot follows the address itself (blocks are at least 16 bytes apart), so
// that blocks made or released one after another, which lie close together,
// meet slots close together as well.
object_shard &shard_of(void *block) {
  static auto *shards = new object_shard[SHARD_COUNT];
  const uint64_t region = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >> 16;
  return shards[(region * 0x9E3779B97F4A7C15ull) >> (64 - SHARD_BITS)];
}

size_t home_slot(object_key key, size_t capacity) {
  return static_cast<size_t>((key ^ KEY_MASK) >> 4) & (capacity - 1);
}

// The slot holding key, or the free slot where it would go.
size_t find_slot(const object_shard &shard, object_key key) {
  const size_t mask = shard.capacity - 1;
  size_t at = home_slot(key, shard.capacity);
  while (shard.slots[at].key != 0 && shard.slots[at].key != key) at = (at + 1) & mask;
  return at;
}

// Doubles the shard's table (or makes its first one); false when memory ran out.
bool grow_shard(object_shard &shard) {
  const size_t capacity = shard.capacity == 0 ? FIRST_CAPACITY : 2 * shard.capacity;
  auto *slots = static_cast<object_slot *>(std::calloc(capacity, sizeof(object_slot)));
  if (slots == nullptr) return false;
  object_shard grown;
  grown.slots = slots;
  grown.capacity = capacity;
  for (size_t i = 0; i < shard.capacity; ++i)
    if (shard.slots[i].key != 0) grown.slots[find_slot(grown, shard.slots[i].key)] = shard.slots[i];
  std::free(shard.slots);
  shard.slots = grown.slots;
  shard.capacity = capacity;
  return true;
}

bool insert_object(object_shard &shard, object_key key, uint32_t size) {
  if (2 * (shard.used + 1) > shard.capacity && !grow_shard(shard)) return false;
  shard.slots[find_slot(shard, key)] = {key, size};
  ++shard.used;
  return true;
}

// Frees the slot at `at` and moves later slots of the same probe run back
// into the gap, so that every key stays reachable from its home slot.
void remove_slot(object_shard &shard, size_t at) {
  const size_t mask = shard.capacity - 1;
  size_t gap = at;
  for (size_t next = (gap + 1) & mask; shard.slots[next].key != 0; next = (next + 1) & mask) {
    const size_t home = home_slot(shard.slots[next].key, shard.capacity);
    // The entry may fill the gap when its home does not lie after the gap
    // (cyclically) up to its own slot.
    if (((next - home) & mask) >= ((next - gap) & mask)) {
      shard.slots[gap] = shard.slots[next];
      gap = next;
    }
  }
  shard.slots[gap] = {0, 0};
  --shard.used;
}

// The slot of a live object, or none.
object_slot *live_slot(object_shard &shard, void *block) {
  if (shard.capacity == 0) return nullptr;
  object_slot &slot = shard.slots[find_slot(shard, key_of(block))];
  return slot.key != 0 ? &slot : nullptr;
}

std::atomic<int> allocations_before_failure{-1};
std::atomic<uint64_t> bytes_in_use{0};
std::atomic<uint64_t> peak_bytes{0};
std::atomic<uint64_t> refused_releases{0};

void count_allocated(uint32_t size) {
  const uint64_t now = bytes_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  uint64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Counts down the injected-failure budget; true when this allocation must fail.
bool injected_failure_due() {
  int budget = allocations_before_failure.load(std::memory_order_relaxed);
  while (budget >= 0) {
    const int next = budget == 0 ? -1 : budget - 1;
    if (allocations_before_failure.compare_exchange_weak(budget, next, std::memory_order_relaxed)) return budget == 0;
  }
  return false;
}

// Blocks of this size or more (the planes of big images) are mapped on their
// own, starting on a huge-page boundary, and the system is advised to back
// them with huge pages: touching a fresh plane then costs one fault per 2 MiB
// in place of one per page. Smaller blocks come from the C heap.
constexpr uint32_t BIG_BLOCK_BYTES = 4u << 20;
constexpr uintptr_t HUGE_PAGE_BYTES = 2u << 20;

// Under the address sanitizer every block comes from the C heap, where the
// sanitizer sees overruns and leaks; mappings of our own it cannot watch.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool HEAP_ONLY = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool HEAP_ONLY = true;
#else
constexpr bool HEAP_ONLY = false;
#endif
#else
constexpr bool HEAP_ONLY = false;
#endif

bool is_big_block(uint32_t size) { return !HEAP_ONLY && size >= BIG_BLOCK_BYTES; }

size_t mapped_length(uint32_t size) {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (static_cast<size_t>(size) + page - 1) / page * page;
}

// A zeroed mapping of size bytes on a huge-page boundary: a larger range is
// mapped and the parts before the boundary and after the block are returned.
void *map_big_block(uint32_t size) {
  const size_t length = mapped_length(size);
  const size_t reserved = length + HUGE_PAGE_BYTES;
  void *mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const uintptr_t end = aligned + length;
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + reserved > end) munmap(reinterpret_cast<void *>(end), start + reserved - end);
  auto *block = reinterpret_cast<void *>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // advice only: without huge pages the block still works
  return block;
}

// Blocks up to this size are taken from operator new and cleared here: the
// C heap's per-thread cache serves it, while calloc always goes to the heap
// proper, which for the many small records of a grid of small tiles costs
// several times as much (a malloc cleared by memset would be turned into
// calloc by the compiler). Larger blocks keep calloc, which leaves fresh
// pages of the system uncleared.
constexpr uint32_t SMALL_BLOCK_BYTES = 1024;

bool is_small_block(uint32_t size) { return size <= SMALL_BLOCK_BYTES; }

// Released small blocks are kept by their thread, in lists by size class of
// 16 bytes, and handed out again before the C heap is asked: the trees of a
// grid of small tiles make and release the same few sizes thousands of times,
// more at once than the heap's own per-thread cache keeps. A block holds
// its class's full size, so that a kept one serves any size of its class;
// the link to the next kept block lies in its first bytes. Under the address
// sanitizer nothing is kept, so that it still sees every use after release.
constexpr uint32_t SIZE_CLASS_BYTES = 16;
constexpr int SIZE_CLASSES = SMALL_BLOCK_BYTES / SIZE_CLASS_BYTES;
constexpr int KEPT_PER_CLASS = 32;

int size_class(uint32_t size) { return static_cast<int>((size + SIZE_CLASS_BYTES - 1) / SIZE_CLASS_BYTES) - 1; }

struct kept_block {
  kept_block *next;
};

// The lists of one thread. They need no destructor of their own, so that a
// release made while the thread ends, after the lists were emptied, still
// finds them (closed, and so handing the block straight to the heap).
struct kept_lists {
  kept_block *first[SIZE_CLASSES];
  int count[SIZE_CLASSES];
  bool closed;
};

thread_local kept_lists kept_of_this_thread;

void *take_kept_block(int k) {
  kept_lists &kept = kept_of_this_thread;
  kept_block *block = kept.first[k];
  if (block == nullptr) return nullptr;
  kept.first[k] = block->next;
  --kept.count[k];
  return block;
}

// Empties the thread's lists when the thread ends, and closes them.
struct kept_lists_closer {
  kept_lists_closer() = default;
  kept_lists_closer(const kept_lists_closer &) = delete;
  kept_lists_closer &operator=(const kept_lists_closer &) = delete;
  ~kept_lists_closer() {
    kept_of_this_thread.closed = true;
    for (int k = 0; k < SIZE_CLASSES; ++k)
      while (void *block = take_kept_block(k)) ::operator delete(block);
  }
};

// Keeps a released block of class k; false when its class has its fill.
bool keep_block(int k, void *memory) {
  kept_lists &kept = kept_of_this_thread;
  if (HEAP_ONLY || kept.closed || kept.count[k] >= KEPT_PER_CLASS) return false;
  thread_local kept_lists_closer closer;
  auto *block = static_cast<kept_block *>(memory);
  block->next = kept.first[k];
  kept.first[k] = block;
  ++kept.count[k];
  return true;
}

void *make_small_block(uint32_t size) {
  const int k = size_class(size);
  void *block = take_kept_block(k);
  if (block == nullptr) block = ::operator new((k + 1) * SIZE_CLASS_BYTES, std::nothrow);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void *make_block(uint32_t size) {
  if (is_big_block(size)) return map_big_block(size);
  return is_small_block(size) ? make_small_block(size) : std::calloc(1, size);
}

void release_block(void *block, uint32_t size) {
  if (is_big_block(size)) {
    munmap(block, mapped_length(size));
  } else if (is_small_block(size)) {
    if (!keep_block(size_class(size), block)) ::operator delete(block);
  } else {
    std::free(block);
  }
}

// The local time of a second, converted once per second and thread: the
// timers of a run over many small tiles ask for it thousands of times a second.
tm local_time_of(time_t second) {
  thread_local time_t converted = -1;
  thread_local tm local{};
  if (second != converted) {
    localtime_r(&second, &local);
    converted = second;
  }
  return local;
}

// The clock of the time of day: the coarse one, which is read without asking
// the processor's counter and costs a third as much, when it still counts in
// hundredths or finer (the resolution the date and time is given in); the
// timers of a run over many small tiles read it several times per tile.
clockid_t time_of_day_clock() {
  timespec resolution{};
  constexpr long HUNDREDTH_NS = 10000000;
  if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0 && resolution.tv_sec == 0 &&
      resolution.tv_nsec <= HUNDREDTH_NS)
    return CLOCK_REALTIME_COARSE;
  return CLOCK_REALTIME;
}

}  // namespace

uint64_t platform_bytes_in_use() { return bytes_in_use.load(std::memory_order_relaxed); }

uint64_t platform_peak_bytes() { return peak_bytes.load(std::memory_order_relaxed); }

void platform_reset_peak_bytes() { peak_bytes.store(platform_bytes_in_use(), std::memory_order_relaxed); }

uint64_t platform_refused_releases() { return refused_releases.load(std::memory_order_relaxed); }

void platform_fail_allocation_after(int successes) {
  allocations_before_failure.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

APIRET DosAllocMem(void **block, uint32_t size, uint32_t flags) {
  const uint32_t needed = PAG_READ | PAG_WRITE | PAG_COMMIT;
  if (block == nullptr || size == 0 || (flags & needed) != needed) return ERROR_INVALID_PARAMETER;
  if (injected_failure_due()) return ERROR_NOT_ENOUGH_MEMORY;
  void *object = make_block(size);
  if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  object_shard &shard = shard_of(object);
  bool kept = false;
  {
    const std::lock_guard<shard_lock> hold(shard.lock);
    kept = insert_object(shard, key_of(object), size);
  }
  if (!kept) {
    release_block(object, size);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  count_allocated(size);
  *block = object;
  return NO_ERROR;
}

APIRET DosQueryMem(void *block, uint32_t *size, uint32_t *flags) {
  if (block == nullptr || size == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
  object_shard &shard = shard_of(block);
  const std::lock_guard<shard_lock> hold(shard.lock);
  const object_slot *found = live_slot(shard, block);
  if (found == nullptr) return ERROR_INVALID_ADDRESS;
  if (found->size < *size) *size = found->size;
  *flags = PAG_READ | PAG_WRITE | PAG_COMMIT;
  return NO_ERROR;
}

APIRET DosFreeMem(void *block) {
  object_shard &shard = shard_of(block);
  uint32_t size = 0;
  {
    const std::lock_guard<shard_lock> hold(shard.lock);
    const object_slot *found = live_slot(shard, block);
    if (found == nullptr) {
      refused_releases.fetch_add(1, std::memory_order_relaxed);
      return ERROR_INVALID_ADDRESS;
    }
    size = found->size;
    bytes_in_use.fetch_sub(size, std::memory_order_relaxed);
    remove_slot(shard, static_cast<size_t>(found - shard.slots));
  }
  release_block(block, size);
  return NO_ERROR;
}

APIRET DosGetDateTime(DATETIME *datetime) {
  if (datetime == nullptr) return ERROR_INVALID_PARAMETER;
  static const clockid_t clock = time_of_day_clock();
  timespec now{};
  clock_gettime(clock, &now);
  const tm local = local_time_of(now.tv_sec);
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
