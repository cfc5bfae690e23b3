// One fuzz input decoded as the fuzz target and the regression test both do:
// the first byte chooses the decoder parameters, the rest is the compressed
// data: a JP2 file when it starts with the JP2 signature box, a codestream
// when it starts with 0xFF, a JPT-stream otherwise.
#ifndef TARNWICK_FUZZ_INPUT_H
#define TARNWICK_FUZZ_INPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnwick.h"

// Images declaring more samples than this are only read up to their main
// header: a legitimately huge image needs memory in proportion to its size,
// which is no fault but would stop the fuzzer at its memory limit.
constexpr int64_t FUZZ_MAX_SAMPLES = int64_t{1} << 22;
// Likewise for more tile-components than this: every one has coding
// parameters of its own, set up while the main header is read.
constexpr int64_t FUZZ_MAX_TILE_COMPONENTS = 256;

// The parameters chosen by the first input byte: bit 0 turns error correction
// on, bits 1-2 give the reduce factor (0..2), bits 3-4 the layer limit (0..3).
inline void choose_fuzz_parameters(uint8_t choice, tkw_decoder_params &params) {
  tkw_set_default_decoder_parameters(&params);
  params.jpwl_correct = choice & 1;
  params.cp_reduce = ((choice >> 1) & 3) % 3;
  params.max_layers = (choice >> 3) & 3;
}

// Drops the decoder's messages: a fuzz run only looks for faults.
inline void ignore_message(const char *, void *) {}

// The decoder of the compressed data, told by its first bytes.
inline tkw_codec_format fuzz_format(const uint8_t *data, size_t size) {
  constexpr uint8_t signature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' '};
  if (size >= sizeof signature && std::equal(signature, signature + sizeof signature, data)) return TKW_CODEC_JP2;
  return size >= 1 && data[0] == 0xff ? TKW_CODEC_J2K : TKW_CODEC_JPT;
}

// Decodes a copy of the data (repairs may change the bytes) up to the given
// limit with the index asked for, frees everything but the image and
// returns it (or null).
inline tkw_image *decode_fuzz_copy(const tkw_decoder_params &chosen, tkw_limit_decoding limit, const uint8_t *data,
                                   size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  tkw_decoder_params params = chosen;
  params.limit_decoding = limit;
  tkw_codec *codec = tkw_create_decompressor(fuzz_format(data, size));
  if (codec == nullptr) return nullptr;
  tkw_event_handlers silent{ignore_message, ignore_message, ignore_message};
  tkw_set_event_handlers(codec, &silent, nullptr);
  tkw_setup_decoder(codec, &params);
  tkw_stream *stream = tkw_open_stream(codec, bytes.data(), static_cast<int32_t>(bytes.size()));
  tkw_codestream_info info{};
  tkw_image *image = stream != nullptr ? tkw_decode_with_info(codec, stream, &info) : nullptr;
  tkw_free_codestream_info(&info);
  tkw_close_stream(stream);
  tkw_destroy_decompressor(codec);
  return image;
}

// Releases a decoded image with the ICC profile it may carry, which the
// caller owns.
inline void release_fuzz_image(tkw_image *image) {
  if (image != nullptr) qrlmem_free(image->icc_profile);
  tkw_destroy_image(image);
}

// The samples of one component: its share of the image area on the reference grid.
inline int64_t component_extent(int64_t low, int64_t high, int64_t step) {
  if (step <= 0) return 0;
  return (high + step - 1) / step - (low + step - 1) / step;
}

// Whether the main header declares more than limit samples over all
// components. Each extent stays below 2^32, but their products and the sum
// over up to 16384 components would not fit 64 bits: the count stops as soon
// as it passes the limit.
inline bool declares_more_samples_than(const tkw_image *image, int64_t limit) {
  int64_t samples = 0;
  for (int c = 0; c < image->numcomps; ++c) {
    const tkw_image_comp &comp = image->components[c];
    const int64_t width = component_extent(image->x0, image->x1, comp.subsampling_x);
    const int64_t height = component_extent(image->y0, image->y1, comp.subsampling_y);
    if (width <= 0 || height <= 0) continue;
    if (height > (limit - samples) / width) return true;
    samples += width * height;
  }
  return false;
}

inline int64_t siz_field(const uint8_t *siz, size_t at, size_t bytes) {
  int64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | siz[at + i];
  return value;
}

// Whether the SIZ segment right after SOC declares more than limit
// tile-components, read before any decoding (the decoder sets up a record
// for every tile as it reads the main header); false when the data does not
// start with SOC and SIZ. Each factor is checked on its own first, so that
// the product stays far inside 64 bits.
inline bool declares_more_tile_components_than(const uint8_t *data, size_t size, int64_t limit) {
  if (size < 42 || siz_field(data, 0, 4) != 0xff4fff51) return false;
  const uint8_t *siz = data + 4;  // after SOC and the SIZ marker: Lsiz, Rsiz, Xsiz, ...
  const int64_t x1 = siz_field(siz, 4, 4), y1 = siz_field(siz, 8, 4);
  const int64_t tile_width = siz_field(siz, 20, 4), tile_height = siz_field(siz, 24, 4);
  const int64_t tile_x0 = siz_field(siz, 28, 4), tile_y0 = siz_field(siz, 32, 4);
  if (tile_width == 0 || tile_height == 0 || x1 <= tile_x0 || y1 <= tile_y0) return false;
  const int64_t columns = (x1 - tile_x0 + tile_width - 1) / tile_width;
  const int64_t rows = (y1 - tile_y0 + tile_height - 1) / tile_height;
  const int64_t components = siz_field(siz, 36, 2);
  if (columns > limit || rows > limit || components > limit) return true;
  return columns * rows * components > limit;
}

// Reads the main header, then decodes the whole codestream when its tiles
// and image are of a size the fuzzer can afford; true when a complete image
// came out.
inline bool decode_fuzz_codestream(const tkw_decoder_params &chosen, const uint8_t *data, size_t size) {
  if (declares_more_tile_components_than(data, size, FUZZ_MAX_TILE_COMPONENTS)) return false;
  tkw_image *header = decode_fuzz_copy(chosen, TKW_LIMIT_MAIN_HEADER, data, size);
  const bool affordable = header != nullptr && !declares_more_samples_than(header, FUZZ_MAX_SAMPLES);
  release_fuzz_image(header);
  if (!affordable) return false;
  tkw_image *image = decode_fuzz_copy(chosen, TKW_LIMIT_DECODE_ALL, data, size);
  const bool decoded = image != nullptr;
  release_fuzz_image(image);
  return decoded;
}

// A fuzz input: parameter byte, then compressed data.
inline bool decode_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 1) return false;
  tkw_decoder_params params;
  choose_fuzz_parameters(data[0], params);
  return decode_fuzz_codestream(params, data + 1, size - 1);
}

#endif
