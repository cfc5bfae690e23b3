// Whole encoding runs on the benchmark image, as the encoder program makes
// them: reading the PPM file, encoding, writing the codestream file. Reports
// samples per second, each stage's share of the time and the peak memory;
// lossless, and irreversible at a compression ratio of 16.
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "convert.h"

namespace {

// Reads the image file as the encoder program does.
ImagePtr read_image_file(const std::string &path) {
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  return ImagePtr(pnmtoimage(path.c_str(), &params));
}

// One whole run; false when a step failed. Adds its times to *times when given.
bool encode_run(const configure_fn &configure, const std::string &output, run_times *times) {
  const double start = stage_clock_now();
  ImagePtr image = read_image_file(bench_image_path());
  if (!image) return false;
  const double read = stage_clock_now();
  const auto encoded = encode_image(image.get(), configure, false);
  if (encoded->ok != 1) return false;
  const double coded = stage_clock_now();
  write_file_bytes(output, encoded->bytes);
  const double end = stage_clock_now();
  if (times != nullptr) {
    times->add(encoded->stages);
    times->file_io += (read - start) + (end - coded);
    times->total += end - start;
  }
  return true;
}

void encode_benchmark(benchmark::State &state, const configure_fn &configure) {
  ImagePtr image = read_bench_image(state);
  if (!image) return;
  const std::string output = make_temp_dir() + "/bench.j2k";
  run_times times;
  for (auto _ : state) {
    if (!encode_run(configure, output, &times)) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image->x1) * image->y1 * image->numcomps);
  state.counters["codestream_bytes"] = static_cast<double>(read_file_bytes(output).size());
  report_shares(state, times);
  state.counters["peak_MiB"] = peak_memory_of_child([&] { return encode_run(configure, output, nullptr); });
  std::remove(output.c_str());
}

BENCHMARK_CAPTURE(encode_benchmark, lossless_53, configure_fn(lossless))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(encode_benchmark, irreversible_97_rate_16, configure_fn(irreversible_rate_16))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
