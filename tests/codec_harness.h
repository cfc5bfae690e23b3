// Encode and decode through the public codec interface, image making and
// comparison, for the codec tests and benchmarks.
#ifndef TARNWICK_CODEC_HARNESS_H
#define TARNWICK_CODEC_HARNESS_H

#include <cctype>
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

// An image on the reference grid as the image readers make it: x1 = x0 +
// (width - 1) * dx + 1; each component holds smooth structure plus noise and
// touches both ends of its sample range.
inline ImagePtr make_image(const ImageShape &shape, uint32_t seed = 1) {
  const int x1 = shape.x0 + (shape.width - 1) * shape.dx + 1;
  const int y1 = shape.y0 + (shape.height - 1) * shape.dy + 1;
  std::vector<tkw_image_comp_params> params(static_cast<size_t>(shape.numcomps));
  for (auto &p : params) {
    p.subsampling_x = shape.dx;
    p.subsampling_y = shape.dy;
    p.x0 = ceil_div(shape.x0, shape.dx);
    p.y0 = ceil_div(shape.y0, shape.dy);
    p.width = ceil_div(x1, shape.dx) - p.x0;
    p.height = ceil_div(y1, shape.dy) - p.y0;
    p.precision = shape.precision;
    p.bits_per_pixel = shape.precision;
    p.is_signed = shape.is_signed;
  }
  ImagePtr image(tkw_create_image(shape.numcomps, params.data(), TKW_COLOR_SPACE_SRGB));
  image->x0 = shape.x0;
  image->y0 = shape.y0;
  image->x1 = x1;
  image->y1 = y1;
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

// Encoder options in the command-line spelling of twcompress, for the
// options the tests use: -n -b -c -t -T -d -p -POC -TP -SOP -EPH -M -ROI -I -r -q.
inline void apply_options(tkw_encoder_params &p, const std::string &options) {
  std::istringstream words(options);
  std::string option, value;
  auto number_list = [](const std::string &text, float *list, int32_t &count) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) list[count++] = std::stof(item);
  };
  while (words >> option) {
    if (option == "-SOP") { p.coding_style |= TKW_CSTY_SOP; continue; }
    if (option == "-EPH") { p.coding_style |= TKW_CSTY_EPH; continue; }
    if (option == "-I") { p.irreversible = 1; continue; }
    words >> value;
    const char *v = value.c_str();
    if (option == "-n") p.num_resolutions = std::atoi(v);
    if (option == "-b") std::sscanf(v, "%d,%d", &p.cblk_width, &p.cblk_height);
    if (option == "-t") { std::sscanf(v, "%d,%d", &p.tile_width, &p.tile_height); p.tiles_on = 1; }
    if (option == "-T") std::sscanf(v, "%d,%d", &p.tile_origin_x, &p.tile_origin_y);
    if (option == "-d") std::sscanf(v, "%d,%d", &p.image_origin_x, &p.image_origin_y);
    if (option == "-M") p.mode_switches |= std::atoi(v) & 63;
    if (option == "-TP") { p.tile_parts_on = 1; p.tile_part_split = v[0]; }
    if (option == "-ROI") std::sscanf(v, "c=%d,U=%d", &p.roi_component, &p.roi_shift);
    if (option == "-r") { p.num_layers = 0; number_list(value, p.layer_rates, p.num_layers); p.alloc_by_rate = 1; }
    if (option == "-q") { number_list(value, p.layer_psnr, p.num_layers); p.alloc_by_quality = 1; }
    if (option == "-p") {
      static const char *names[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
      for (int i = 0; i < 5; ++i)
        if (value == names[i]) p.prog_order = static_cast<tkw_prog_order>(i);
    }
    if (option == "-c") {
      std::istringstream in(value);
      std::string item;
      while (std::getline(in, item, ']')) {
        const size_t open = item.find('[');
        if (open == std::string::npos) continue;
        std::sscanf(item.c_str() + open, "[%d,%d", &p.precinct_widths[p.num_precinct_sizes],
                    &p.precinct_heights[p.num_precinct_sizes]);
        ++p.num_precinct_sizes;
        p.coding_style |= TKW_CSTY_PRECINCTS;
      }
    }
    if (option == "-POC") {
      std::istringstream in(value);
      std::string item;
      p.num_pocs = 0;
      while (std::getline(in, item, '/')) {
        tkw_poc &poc = p.pocs[p.num_pocs++];
        std::sscanf(item.c_str(), "T%d=%d,%d,%d,%d,%d,%4s", &poc.tile, &poc.res_start, &poc.comp_start,
                    &poc.layer_end, &poc.res_end, &poc.comp_end, poc.prog_order_name);
        static const char *names[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
        for (int i = 0; i < 5; ++i)
          if (std::strcmp(poc.prog_order_name, names[i]) == 0) poc.prog_order = static_cast<tkw_prog_order>(i);
      }
    }
  }
}

// The outcome of one encode: result, bytes, messages and the index when asked.
struct encoding {
  int ok = 0;
  std::vector<uint8_t> bytes;
  MessageLog log;
  bool has_index = false;
  tkw_codestream_info index{};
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
                                              MessageLog *log = nullptr) {
  auto result = std::make_unique<encoding>();
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  params.use_mct = image->numcomps == 3 ? 1 : 0;
  if (configure) configure(params);
  if (params.num_layers == 0) {
    params.alloc_by_rate = 1;
    params.layer_rates[0] = 0;
    params.num_layers = 1;
  }
  const compressor_handle codec(tkw_create_compressor(TKW_CODEC_J2K));
  if (codec == nullptr) return result;
  (log != nullptr ? log : &result->log)->attach(codec.get());
  tkw_setup_encoder(codec.get(), &params, image);
  const stream_handle stream(tkw_open_stream(codec.get(), nullptr, 0));
  if (stream == nullptr) return result;
  result->has_index = with_index;
  result->ok = tkw_encode_with_info(codec.get(), stream.get(), image, with_index ? &result->index : nullptr);
  if (result->ok) result->bytes.assign(stream->buffer, stream->buffer + tkw_get_stream_position(stream.get()));
  return result;
}

// Encodes with options in the command-line spelling; empty on failure.
inline std::vector<uint8_t> encode(tkw_image *image, const std::string &options, MessageLog *log = nullptr) {
  return encode_image(image, [&](tkw_encoder_params &p) { apply_options(p, options); }, false, log)->bytes;
}

struct DecodeOptions {
  int reduce = 0;
  int max_layers = 0;
  int correct = 0;
  int expected_comps = 3;
  tkw_limit_decoding limit = TKW_LIMIT_DECODE_ALL;
};

// Decodes a codestream through the public interface (the bytes may be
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
  MessageLog own_log;
  const decompressor_handle codec(tkw_create_decompressor(TKW_CODEC_J2K));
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

// Reads a binary PGM (P5) or PPM (P6) file of 8- or 16-bit samples into an image.
inline ImagePtr read_pnm(const std::string &path) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return nullptr;
  const int numcomps = bytes[1] == '6' ? 3 : 1;
  size_t at = 2;
  int fields[3] = {0, 0, 0};
  for (int &field : fields) {
    while (at < bytes.size() && std::isspace(bytes[at])) ++at;
    while (at < bytes.size() && std::isdigit(bytes[at])) field = field * 10 + (bytes[at++] - '0');
  }
  ++at;
  const int width = fields[0], height = fields[1], maxval = fields[2];
  int precision = 0;
  while (precision < 16 && (1 << precision) <= maxval) ++precision;
  const size_t sample_bytes = maxval > 255 ? 2 : 1;
  if (maxval < 1 || bytes.size() < at + static_cast<size_t>(width) * height * numcomps * sample_bytes) return nullptr;
  std::vector<tkw_image_comp_params> params(static_cast<size_t>(numcomps));
  for (auto &p : params) p = {1, 1, width, height, 0, 0, precision, precision, 0};
  ImagePtr image(tkw_create_image(numcomps, params.data(), TKW_COLOR_SPACE_SRGB));
  image->x1 = width;
  image->y1 = height;
  for (int64_t i = 0; i < static_cast<int64_t>(width) * height * numcomps; ++i) {
    const size_t p = at + static_cast<size_t>(i) * sample_bytes;
    image->components[i % numcomps].samples[i / numcomps] = sample_bytes == 2 ? (bytes[p] << 8) | bytes[p + 1] : bytes[p];
  }
  return image;
}

#endif
