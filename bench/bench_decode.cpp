// Decoding speed and peak memory on a real 2048x2048 photograph with much
// fine detail: lossless, and irreversible at a compression ratio of 16.
// The image is read from TARNWICK_BENCH_IMAGE, by default the shared copy.
#include "bench_support.h"

namespace {

// Decodes through the public interface as the decoder program does; true when an image came back.
bool decode_once(std::vector<uint8_t> codestream) {
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_J2K);
  tkw_setup_decoder(codec, &params);
  tkw_stream *stream = tkw_open_stream(codec, codestream.data(), static_cast<int32_t>(codestream.size()));
  tkw_image *image = tkw_decode(codec, stream);
  tkw_close_stream(stream);
  tkw_destroy_decompressor(codec);
  const bool decoded = image != nullptr;
  tkw_destroy_image(image);
  return decoded;
}

void decode_benchmark(benchmark::State &state, const configure_fn &configure) {
  ImagePtr image = read_bench_image(state);
  if (!image) return;
  const auto encoded = encode_image(image.get(), configure, false);
  if (encoded->ok != 1) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    if (!decode_once(encoded->bytes)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image->x1) * image->y1 * image->numcomps);
  state.counters["codestream_bytes"] = static_cast<double>(encoded->bytes.size());
  state.counters["peak_MiB"] = peak_memory_of_child([&] { return decode_once(encoded->bytes); });
}

BENCHMARK_CAPTURE(decode_benchmark, lossless_53, configure_fn(lossless))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(decode_benchmark, irreversible_97_rate_16, configure_fn(irreversible_rate_16))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
