// The operating-system services the memory helpers and the timer stand on:
// memory objects and the clock, with the calling conventions of OS/2's
// Control Program, built here on the C library.
#ifndef TARNWICK_PLATFORM_OS2_H
#define TARNWICK_PLATFORM_OS2_H

#include <cstdint>

typedef uint32_t APIRET;

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INVALID_ADDRESS = 487;

constexpr uint32_t PAG_READ = 0x0001;
constexpr uint32_t PAG_WRITE = 0x0002;
constexpr uint32_t PAG_COMMIT = 0x0010;
constexpr uint32_t OBJ_ANY = 0x0400;

struct DATETIME {
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
  uint8_t hundredths;
  uint8_t day;
  uint8_t month;
  uint16_t year;
  int16_t timezone;
  uint8_t weekday;
};

// Allocates a committed, zeroed object of size bytes into *block. A size of 0
// or flags without read, write and commit give ERROR_INVALID_PARAMETER.
APIRET DosAllocMem(void **block, uint32_t size, uint32_t flags);
// Stores in *size the bytes of the object at block (at most the size asked
// for) and in *flags its attributes.
APIRET DosQueryMem(void *block, uint32_t *size, uint32_t *flags);
// Releases the object at block; a pointer that is not a live object is refused.
APIRET DosFreeMem(void *block);
APIRET DosGetDateTime(DATETIME *datetime);

// Test hook: after `successes` more successful allocations, the next one
// fails with ERROR_NOT_ENOUGH_MEMORY; a negative value switches it off.
void platform_fail_allocation_after(int successes);
// Test hooks: the bytes of the live memory objects; the most they came to
// since the last reset; and that reset, to the bytes in use now.
uint64_t platform_bytes_in_use();
uint64_t platform_peak_bytes();
void platform_reset_peak_bytes();
// Test hook: how many releases were refused (a block not from DosAllocMem, or
// released twice) since the process began.
uint64_t platform_refused_releases();

#endif
