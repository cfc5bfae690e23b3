// Whole decoding runs on the benchmark image, as the decoder program makes
// them: reading the codestream file, decoding, writing the PPM file. Reports
// samples per second, each stage's share of the time and the peak memory;
// lossless, and irreversible at a compression ratio of 16.
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "convert.h"

namespace {

// Decodes through the public interface as the decoder program does; adds
// the stage times to *stages.
ImagePtr decode_stream(std::vector<uint8_t> codestream, stage_clock *stages) {
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  const decompressor_handle codec(tkw_create_decompressor(TKW_CODEC_J2K));
  tkw_setup_decoder(codec.get(), &params);
  const stream_handle stream(tkw_open_stream(codec.get(), codestream.data(), static_cast<int32_t>(codestream.size())));
  ImagePtr image(tkw_decode(codec.get(), stream.get()));
  *stages = codec->j2k->clock;
  return image;
}

struct decode_files {
  std::string input, output;
};

// One whole run; false when a step failed. Adds its times to *times when given.
bool decode_run(const decode_files &files, run_times *times) {
  const double start = stage_clock_now();
  const std::vector<uint8_t> codestream = read_whole_file(files.input);
  const double read = stage_clock_now();
  stage_clock stages{};
  ImagePtr image = decode_stream(codestream, &stages);
  if (!image) return false;
  const double decoded = stage_clock_now();
  if (imagetopnm(image.get(), files.output.c_str()) != 0) return false;
  const double end = stage_clock_now();
  if (times != nullptr) {
    times->add(stages);
    times->file_io += (read - start) + (end - decoded);
    times->total += end - start;
  }
  return true;
}

void decode_benchmark(benchmark::State &state, const configure_fn &configure) {
  ImagePtr image = read_bench_image(state);
  if (!image) return;
  const auto encoded = encode_image(image.get(), configure, false);
  if (encoded->ok != 1) {
    state.SkipWithError("encode failed");
    return;
  }
  const std::string dir = make_temp_dir();
  const decode_files files{dir + "/bench.j2k", dir + "/bench.ppm"};
  write_file_bytes(files.input, encoded->bytes);
  run_times times;
  for (auto _ : state) {
    if (!decode_run(files, &times)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image->x1) * image->y1 * image->numcomps);
  state.counters["codestream_bytes"] = static_cast<double>(encoded->bytes.size());
  report_shares(state, times);
  state.counters["peak_MiB"] = peak_memory_of_child([&] { return decode_run(files, nullptr); });
  std::remove(files.input.c_str());
  std::remove(files.output.c_str());
}

BENCHMARK_CAPTURE(decode_benchmark, lossless_53, configure_fn(lossless))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode_benchmark, irreversible_97_rate_16, configure_fn(irreversible_rate_16))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
