// What the benchmarks share.
//
// The benchmark image is the one setting: TARNWICK_BENCH_IMAGE names it, by
// default ../shared/images/detail-2048.ppm beside the source tree (a 2048 x
// 2048 RGB photograph with much fine detail). bench/run.sh prints the table.
#ifndef TARNWICK_BENCH_SUPPORT_H
#define TARNWICK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/encoder_fixtures.h"
#include "stage_clock.h"

inline std::string bench_image_path() {
  const char *path = std::getenv("TARNWICK_BENCH_IMAGE");
  return path != nullptr ? path : BENCH_DEFAULT_IMAGE;
}

// The benchmark image, or null after marking the benchmark skipped with the path it looked for.
inline ImagePtr read_bench_image(benchmark::State &state) {
  ImagePtr image = read_pnm(bench_image_path());
  if (!image) {
    const std::string message = "benchmark image " + bench_image_path() + " not found (set TARNWICK_BENCH_IMAGE)";
    state.SkipWithError(message.c_str());
  }
  return image;
}

// The whole file in one read of its size, as the decoder program reads it
// (not byte by byte, which would weigh on the file_io share); empty when it
// cannot be read.
inline std::vector<uint8_t> read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) bytes.clear();
  return bytes;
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

// Where the time of whole runs went: the coding stages, and file reading and writing.
struct run_times {
  stage_clock stages{};
  double file_io = 0.0;
  double total = 0.0;

  void add(const stage_clock &run) {
    for (int s = 0; s < STAGE_COUNT; ++s) stages.seconds[s] += run.seconds[s];
  }
};

// Each stage's share of the whole runs, as counters share_<stage>.
inline void report_shares(benchmark::State &state, const run_times &times) {
  static const char *const names[STAGE_COUNT] = {"share_component", "share_wavelet", "share_tier1", "share_rate",
                                                 "share_tier2"};
  if (times.total <= 0.0) return;
  for (int s = 0; s < STAGE_COUNT; ++s) state.counters[names[s]] = times.stages.seconds[s] / times.total;
  state.counters["share_file_io"] = times.file_io / times.total;
}

#endif
