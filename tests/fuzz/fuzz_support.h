// What every fuzz harness and the regression replay share: the input as a
// byte view that hands out its leading choice bytes, and a memory file that
// lets the path-taking readers read the input without touching a disk.
#ifndef TARNWICK_FUZZ_SUPPORT_H
#define TARNWICK_FUZZ_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os2.h"

// A fuzz input: choice bytes are taken from the front, the rest is the file.
struct fuzz_bytes {
  const uint8_t *data;
  size_t size;

  // The next byte (0 when none is left), consumed.
  uint8_t take() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

// The path of one memory file per process holding exactly the bytes given,
// rewritten for every input (empty text when no memory file can be made).
inline std::string fuzz_memory_file(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("tarnwick-fuzz", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) return std::string();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) return std::string();
    written += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

// The memory layer reports a block released twice, or one it never gave, and
// carries on; under the fuzzer such a release is a finding, so the harness
// stops on it.
inline void fuzz_require_sound_releases() {
  if (platform_refused_releases() == 0) return;
  std::fprintf(stderr, "fuzz harness: a memory release was refused\n");
  std::abort();
}

#endif
