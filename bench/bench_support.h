// What the benchmarks share.
#ifndef TARNWICK_BENCH_SUPPORT_H
#define TARNWICK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../tests/encoder_fixtures.h"

// The benchmark photograph: TARNWICK_BENCH_IMAGE when set, else the 2048x2048
// photo of the shared image collection beside the source tree.
inline std::string bench_image_path() {
  const char *path = std::getenv("TARNWICK_BENCH_IMAGE");
  return path != nullptr ? path : BENCH_DEFAULT_IMAGE;
}

// The benchmark photograph, or null after marking the benchmark skipped.
inline ImagePtr read_bench_image(benchmark::State &state) {
  ImagePtr image = read_pnm(bench_image_path());
  if (!image) state.SkipWithError("benchmark image not found (set TARNWICK_BENCH_IMAGE)");
  return image;
}

// The two coding settings measured: lossless with the defaults, and
// irreversible at a compression ratio of 16 in one layer.
inline void lossless(tkw_encoder_params &) {}

inline void irreversible_rate_16(tkw_encoder_params &p) {
  p.irreversible = 1;
  p.alloc_by_rate = 1;
  p.num_layers = 1;
  p.layer_rates[0] = 16;
}

// Peak resident memory in MiB of a child process that runs the work once;
// -1 when the child could not run or the work failed.
inline double peak_memory_of_child(const std::function<bool()> &work) {
  const pid_t child = fork();
  if (child == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1.0;
  return usage.ru_maxrss / 1024.0;
}

#endif
