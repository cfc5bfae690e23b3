// Encoding speed and peak memory on a real 2048x2048 photograph with much
// fine detail: lossless, and irreversible at a compression ratio of 16.
// The image is read from TARNWICK_BENCH_IMAGE, by default the shared copy.
#include "bench_support.h"

namespace {

// Reads the image and encodes it once, as a child process measured for memory does.
bool read_and_encode_once(const configure_fn &configure) {
  ImagePtr image = read_pnm(bench_image_path());
  return image && encode_image(image.get(), configure, false)->ok == 1;
}

void encode_benchmark(benchmark::State &state, const configure_fn &configure) {
  ImagePtr image = read_bench_image(state);
  if (!image) return;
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
  state.counters["peak_MiB"] = peak_memory_of_child([&] { return read_and_encode_once(configure); });
}

BENCHMARK_CAPTURE(encode_benchmark, lossless_53, configure_fn(lossless))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(encode_benchmark, irreversible_97_rate_16, configure_fn(irreversible_rate_16))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
