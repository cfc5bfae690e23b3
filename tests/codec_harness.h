// Encode and decode through the public codec interface, image making and
// comparison, for the codec tests and benchmarks.
#ifndef TARNWICK_CODEC_HARNESS_H
#define TARNWICK_CODEC_HARNESS_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec_handles.h"
#include "compress_cmdline.h"
#include "convert.h"
#include "j2k.h"
#include "tarnwick.h"
#include "test_support.h"

// Owns a decoded or made image.
using ImagePtr = image_handle;

// What an image made for a test looks like.
struct ImageShape {
  int width = 16, height = 16;
  int numcomps = 1;
  int precision = 8;
  int is_signed = 0;
  int dx = 1, dy = 1;
  int x0 = 0, y0 = 0;
};

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }

// The component of an image area [x0, x1) x [y0, y1) on a grid subsampled by
// dx, dy: the samples the area covers, the first at ceil(x0 / dx), ceil(y0 / dy).
inline tkw_image_comp_params component_covering(int x0, int y0, int x1, int y1, int dx, int dy, int precision,
                                                int is_signed) {
  tkw_image_comp_params p{};
  p.subsampling_x = dx;
  p.subsampling_y = dy;
  p.x0 = ceil_div(x0, dx);
  p.y0 = ceil_div(y0, dy);
  p.width = ceil_div(x1, dx) - p.x0;
  p.height = ceil_div(y1, dy) - p.y0;
  p.precision = precision;
  p.bits_per_pixel = precision;
  p.is_signed = is_signed;
  return p;
}

// An image of the given components on the area [x0, x1) x [y0, y1), planes zeroed.
inline ImagePtr image_on_area(int x0, int y0, int x1, int y1, std::vector<tkw_image_comp_params> params,
                              tkw_color_space color_space) {
  ImagePtr image(tkw_create_image(static_cast<int32_t>(params.size()), params.data(), color_space));
  if (!image) return image;
  image->x0 = x0;
  image->y0 = y0;
  image->x1 = x1;
  image->y1 = y1;
  return image;
}

// An image on the reference grid as the image readers make it (the area ends
// where every component holds width x height samples); each component holds
// smooth structure plus noise and touches both ends of its sample range.
inline ImagePtr make_image(const ImageShape &shape, uint32_t seed = 1) {
  const int x1 = static_cast<int>(convert_area_end(shape.x0, shape.width, shape.dx));
  const int y1 = static_cast<int>(convert_area_end(shape.y0, shape.height, shape.dy));
  const tkw_image_comp_params comp =
      component_covering(shape.x0, shape.y0, x1, y1, shape.dx, shape.dy, shape.precision, shape.is_signed);
  ImagePtr image = image_on_area(shape.x0, shape.y0, x1, y1,
                                 std::vector<tkw_image_comp_params>(static_cast<size_t>(shape.numcomps), comp),
                                 TKW_COLOR_SPACE_SRGB);
  std::mt19937 random(seed);
  const int64_t low = shape.is_signed ? -(int64_t{1} << (shape.precision - 1)) : 0;
  const int64_t span = int64_t{1} << shape.precision;
  for (int c = 0; c < shape.numcomps; ++c) {
    tkw_image_comp &comp = image->components[c];
    const int64_t n = static_cast<int64_t>(comp.width) * comp.height;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t x = i % comp.width, y = i / comp.width;
      const int64_t smooth = (x * 7 + y * 5 + c * 11) * span / (comp.width * 7 + comp.height * 5 + 40);
      const int64_t noise = static_cast<int64_t>(random() % 64) * span / 512;
      comp.samples[i] = static_cast<int32_t>(low + (smooth + noise) % span);
    }
    comp.samples[0] = static_cast<int32_t>(low);
    comp.samples[n - 1] = static_cast<int32_t>(low + span - 1);
  }
  return image;
}

// Encoder options in the command-line spelling of twcompress, read by the
// program's own parser after the input and output names it asks for and,
// for an image, its origin as -d (as the program gives it to the reader);
// false, after the parser's message, when it refuses them.
[[nodiscard]] inline bool apply_options(tkw_encoder_params &p, const std::string &options,
                                        const tkw_image *image = nullptr) {
  std::vector<std::string> words = {"twcompress", "-i", "harness.ppm", "-o", "harness.j2k"};
  if (image != nullptr) words.insert(words.end(), {"-d", std::to_string(image->x0) + "," + std::to_string(image->y0)});
  std::istringstream in(options);
  for (std::string word; in >> word;) words.push_back(word);
  ArgVector args(words);
  batch_folder folder{};
  raw_params raw{};
  std::vector<char> index_file_name(TKW_PATH_LEN, '\0');
  return enc_parse_options(args.argc(), args.argv(), &p, &folder, &raw, index_file_name.data()) == 0;
}

// The outcome of one encode: result, bytes, messages and the index when asked.
struct encoding {
  int ok = 0;
  std::vector<uint8_t> bytes;
  MessageLog log;
  bool has_index = false;
  tkw_codestream_info index{};
  stage_clock stages{};  // time spent in each coding stage (codestream format only)
  encoding() = default;
  encoding(const encoding &) = delete;
  encoding &operator=(const encoding &) = delete;
  ~encoding() {
    if (has_index) tkw_free_codestream_info(&index);
  }
};

using configure_fn = std::function<void(tkw_encoder_params &)>;

// Encodes as the encoder program does: library defaults, the options given,
// one lossless layer when no allocation was asked, the transform for three components.
// Messages go to the log given, else to the outcome's own.
inline std::unique_ptr<encoding> encode_image(tkw_image *image, const configure_fn &configure, bool with_index,
                                              MessageLog *log = nullptr,
                                              tkw_codec_format format = TKW_CODEC_J2K) {
  auto result = std::make_unique<encoding>();
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  params.use_mct = image->numcomps == 3 ? 1 : 0;
  if (configure) configure(params);
  // As in the program, the comment belongs to the parameters: the option
  // parser's copy of -C is released once the encoder has taken its own.
  const std::unique_ptr<char, decltype(&std::free)> comment(params.comment, &std::free);
  if (params.num_layers == 0) {
    params.alloc_by_rate = 1;
    params.layer_rates[0] = 0;
    params.num_layers = 1;
  }
  const compressor_handle codec(tkw_create_compressor(format));
  if (codec == nullptr) return result;
  (log != nullptr ? log : &result->log)->attach(codec.get());
  tkw_setup_encoder(codec.get(), &params, image);
  const stream_handle stream(tkw_open_stream(codec.get(), nullptr, 0));
  if (stream == nullptr) return result;
  result->has_index = with_index;
  result->ok = tkw_encode_with_info(codec.get(), stream.get(), image, with_index ? &result->index : nullptr);
  if (result->ok) result->bytes.assign(stream->buffer, stream->buffer + tkw_get_stream_position(stream.get()));
  if (codec->j2k != nullptr) result->stages = codec->j2k->clock;
  return result;
}

// Encodes with options in the command-line spelling; empty on failure.
inline std::vector<uint8_t> encode(tkw_image *image, const std::string &options, MessageLog *log = nullptr,
                                   tkw_codec_format format = TKW_CODEC_J2K) {
  bool accepted = false;
  const auto encoded = encode_image(
      image, [&](tkw_encoder_params &p) { accepted = apply_options(p, options, image); }, false, log, format);
  return accepted ? encoded->bytes : std::vector<uint8_t>{};
}

struct DecodeOptions {
  int reduce = 0;
  int max_layers = 0;
  int correct = 0;
  int expected_comps = 3;
  tkw_limit_decoding limit = TKW_LIMIT_DECODE_ALL;
  tkw_codec_format format = TKW_CODEC_J2K;
  uint32_t flags = 0;
};

// Decodes a codestream (or a file of the options' format) through the public interface (the bytes may be
// changed in place by the decoder's repairs).
inline ImagePtr decode(std::vector<uint8_t> &bytes, const DecodeOptions &options = {}, MessageLog *log = nullptr,
                       tkw_codestream_info *info = nullptr) {
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  params.cp_reduce = options.reduce;
  params.max_layers = options.max_layers;
  params.jpwl_correct = options.correct;
  params.jpwl_expected_comps = options.expected_comps;
  params.limit_decoding = options.limit;
  params.flags = options.flags;
  MessageLog own_log;
  const decompressor_handle codec(tkw_create_decompressor(options.format));
  (log != nullptr ? log : &own_log)->attach(codec.get());
  tkw_setup_decoder(codec.get(), &params);
  const stream_handle stream(tkw_open_stream(codec.get(), bytes.data(), static_cast<int32_t>(bytes.size())));
  return ImagePtr(tkw_decode_with_info(codec.get(), stream.get(), info));
}

// Empty when the two images have the same components and sizes, else what differs.
inline std::string shape_difference(const tkw_image *a, const tkw_image *b) {
  if (a == nullptr || b == nullptr) return "missing image";
  if (a->numcomps != b->numcomps) return "component count";
  for (int c = 0; c < a->numcomps; ++c) {
    const tkw_image_comp &ca = a->components[c], &cb = b->components[c];
    if (ca.width != cb.width || ca.height != cb.height) return "size of component " + std::to_string(c);
    if (ca.precision != cb.precision || ca.is_signed != cb.is_signed) return "precision of component " + std::to_string(c);
    if (ca.samples == nullptr || cb.samples == nullptr) return "no samples in component " + std::to_string(c);
  }
  return "";
}

// Empty when the two images hold the same components and samples, else what differs.
inline std::string image_difference(const tkw_image *a, const tkw_image *b) {
  const std::string shape = shape_difference(a, b);
  if (!shape.empty()) return shape;
  for (int c = 0; c < a->numcomps; ++c) {
    const tkw_image_comp &ca = a->components[c], &cb = b->components[c];
    for (int64_t i = 0; i < static_cast<int64_t>(ca.width) * ca.height; ++i)
      if (ca.samples[i] != cb.samples[i])
        return "component " + std::to_string(c) + " sample " + std::to_string(i) + ": " +
               std::to_string(ca.samples[i]) + " != " + std::to_string(cb.samples[i]);
  }
  return "";
}

// PSNR over all components of two equally shaped images, peak from the precision.
inline double psnr(const tkw_image *a, const tkw_image *b) {
  double squared = 0;
  int64_t count = 0;
  for (int c = 0; c < a->numcomps; ++c) {
    const tkw_image_comp &ca = a->components[c], &cb = b->components[c];
    for (int64_t i = 0; i < static_cast<int64_t>(ca.width) * ca.height; ++i) {
      const double d = static_cast<double>(ca.samples[i]) - cb.samples[i];
      squared += d * d;
    }
    count += static_cast<int64_t>(ca.width) * ca.height;
  }
  const double peak = std::pow(2.0, a->components[0].precision) - 1;
  if (squared == 0) return 999;
  return 10 * std::log10(peak * peak / (squared / static_cast<double>(count)));
}

// Reads a PNM file with the encoder program's own reader and its default options.
inline ImagePtr read_pnm(const std::string &path) {
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  return ImagePtr(pnmtoimage(path.c_str(), &params));
}

#endif
