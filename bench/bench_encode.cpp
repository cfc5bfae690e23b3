// Encoding speed and peak memory on a real 2048x2048 photograph with much
// fine detail: lossless, and irreversible at a compression ratio of 16.
// The image is read from TARNWICK_BENCH_IMAGE, by default the shared copy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../tests/encoder_fixtures.h"
#include "bench_support.h"

namespace {

void lossless(tkw_encoder_params &) {}

void irreversible_rate_16(tkw_encoder_params &p) {
  p.irreversible = 1;
  p.alloc_by_rate = 1;
  p.num_layers = 1;
  p.layer_rates[0] = 16;
}

// Peak resident memory in MiB of a child process that reads the image and encodes it once.
double peak_memory_of_one_encode(const configure_fn &configure) {
  const pid_t child = fork();
  if (child == 0) {
    ImagePtr image = read_pnm(bench_image_path());
    const bool ok = image && encode_image(image.get(), configure, false)->ok == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1.0;
  return usage.ru_maxrss / 1024.0;
}

void encode_benchmark(benchmark::State &state, const configure_fn &configure) {
  ImagePtr image = read_pnm(bench_image_path());
  if (!image) {
    state.SkipWithError("benchmark image not found (set TARNWICK_BENCH_IMAGE)");
    return;
  }
  const int64_t samples = static_cast<int64_t>(image->x1) * image->y1 * image->numcomps;
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = encode_image(image.get(), configure, false);
    if (encoded->ok != 1) {
      state.SkipWithError("encode failed");
      return;
    }
    bytes = encoded->bytes.size();
  }
  state.SetItemsProcessed(state.iterations() * samples);
  state.counters["codestream_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MiB"] = peak_memory_of_one_encode(configure);
}

BENCHMARK_CAPTURE(encode_benchmark, lossless_53, configure_fn(lossless))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(encode_benchmark, irreversible_97_rate_16, configure_fn(irreversible_rate_16))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
