// What the benchmarks share.
#ifndef TARNWICK_BENCH_SUPPORT_H
#define TARNWICK_BENCH_SUPPORT_H

#include <cstdlib>
#include <string>

// The benchmark photograph: TARNWICK_BENCH_IMAGE when set, else the 2048x2048
// photo of the shared image collection beside the source tree.
inline std::string bench_image_path() {
  const char *path = std::getenv("TARNWICK_BENCH_IMAGE");
  return path != nullptr ? path : BENCH_DEFAULT_IMAGE;
}

#endif
