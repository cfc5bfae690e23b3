// One fuzz input decoded as the fuzz target and the regression test both do:
// the first byte chooses the decoder parameters, the rest is the compressed
// data: a JP2 file when it starts with the JP2 signature box, a codestream
// when it starts with 0xFF, a JPT-stream otherwise.
#ifndef TARNWICK_FUZZ_INPUT_H
#define TARNWICK_FUZZ_INPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "int_math.h"
#include "j2k.h"
#include "jp2.h"
#include "tarnwick.h"

// Images declaring more samples than this are only read up to their main
// header: a legitimately large image needs time and memory in proportion to
// its size, which is no fault but would slow the fuzzer to a crawl (2^20
// samples take about 20 ms in the fuzz build, small inputs well under 2 ms).
constexpr int64_t FUZZ_MAX_SAMPLES = int64_t{1} << 20;
// Likewise for more tile-components than this: every one has coding
// parameters of its own, set up while the main header is read.
constexpr int64_t FUZZ_MAX_TILE_COMPONENTS = 256;
// Likewise for more tile-component resolutions, each with its precinct grid
// and packets, and for more code-blocks than these, however few samples
// they hold (tiny precincts cut even a small image into a block per sample).
constexpr int64_t FUZZ_MAX_TILE_RESOLUTIONS = 1024;
constexpr int64_t FUZZ_MAX_CODE_BLOCKS = 16384;

// The parameters chosen by the first input byte: bit 0 turns error correction
// on, bits 1-2 give the reduce factor (0..2), bits 3-4 the layer limit (0..3).
constexpr uint8_t FUZZ_CHOICE_CORRECTION = 1;
inline void choose_fuzz_parameters(uint8_t choice, tkw_decoder_params &params) {
  tkw_set_default_decoder_parameters(&params);
  params.jpwl_correct = choice & FUZZ_CHOICE_CORRECTION;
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

// Releases a decoded image with the ICC profile it may carry, which the
// caller owns.
inline void release_fuzz_image(tkw_image *image) {
  if (image != nullptr) qrlmem_free(image->icc_profile);
  tkw_destroy_image(image);
}

// One decoding of a copy of the data (repairs may change the bytes) up to
// the given limit, with the index asked for. The decoder stays open until
// the decoding ends, so that its coding parameters can be looked at.
class fuzz_decoding {
 public:
  fuzz_decoding(const tkw_decoder_params &chosen, tkw_limit_decoding limit, const uint8_t *data, size_t size)
      : bytes_(data, data + size), codec_(tkw_create_decompressor(fuzz_format(data, size))) {
    if (codec_ == nullptr) return;
    tkw_decoder_params params = chosen;
    params.limit_decoding = limit;
    tkw_set_event_handlers(codec_, &silent_, nullptr);
    tkw_setup_decoder(codec_, &params);
    stream_ = tkw_open_stream(codec_, bytes_.data(), static_cast<int32_t>(bytes_.size()));
    if (stream_ != nullptr) image_ = tkw_decode_with_info(codec_, stream_, &info_);
  }
  fuzz_decoding(const fuzz_decoding &) = delete;
  fuzz_decoding &operator=(const fuzz_decoding &) = delete;
  ~fuzz_decoding() {
    release_fuzz_image(image_);
    tkw_free_codestream_info(&info_);
    tkw_close_stream(stream_);
    tkw_destroy_decompressor(codec_);
  }

  // The decoded image (or null), still owned by the decoding.
  const tkw_image *image() const { return image_; }
  // The decoded image (or null), now owned by the caller.
  tkw_image *take_image() { return std::exchange(image_, nullptr); }
  // The coding parameters of the main header, once an image came out.
  const j2k_tile_coding_params &main_header_coding() const { return *codestream_decoder()->main_header_tcp; }
  const j2k_coding_params &coding_params() const { return *codestream_decoder()->cp; }
  // The components of the codestream, which a JP2 palette or channel
  // definition may turn into more or fewer image components.
  int codestream_components() const { return info_.numcomps > 0 ? info_.numcomps : image_->numcomps; }

 private:
  const j2k_codec *codestream_decoder() const {
    return codec_->codec_format == TKW_CODEC_JP2 ? codec_->jp2->j2k : codec_->j2k;
  }

  std::vector<uint8_t> bytes_;
  tkw_event_handlers silent_{ignore_message, ignore_message, ignore_message};
  tkw_codec *codec_;
  tkw_stream *stream_ = nullptr;
  tkw_codestream_info info_{};
  tkw_image *image_ = nullptr;
};

// Decodes a copy of the data up to the given limit, frees everything but
// the image and returns it (or null).
inline tkw_image *decode_fuzz_copy(const tkw_decoder_params &chosen, tkw_limit_decoding limit, const uint8_t *data,
                                   size_t size) {
  return fuzz_decoding(chosen, limit, data, size).take_image();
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

// The tile-component resolutions of the image: tiles times the resolutions
// of every component. The decoder allows at most 65535 tiles and 33
// resolutions per component, so this stays far inside 64 bits.
inline int64_t tile_resolutions(int components, const j2k_coding_params &cp, const j2k_tile_coding_params &coding) {
  int64_t resolutions = 0;
  for (int c = 0; c < components; ++c) resolutions += coding.comp_params[c].numresolutions;
  return int64_t{cp.tw} * cp.th * resolutions;
}

// At most how many code-blocks of 2^xexp x 2^yexp cover a band of w x h
// samples: one more row and column where the grid does not start at the
// band's corner.
inline int64_t band_code_blocks(int64_t w, int64_t h, int xexp, int yexp) {
  return (ceil_div(w, int64_t{1} << xexp) + 1) * (ceil_div(h, int64_t{1} << yexp) + 1);
}

// The code-block size exponent at resolution r: the code-block's own, but
// no larger than the precinct (halved for the bands above the lowest).
inline int code_block_exponent(int block_exp, bool precincts, int precinct_exp, int r) {
  return std::max(0, std::min(block_exp, (precincts ? precinct_exp : 15) - (r > 0 ? 1 : 0)));
}

// At most how many code-blocks one tile-component of w x h samples has.
inline int64_t tile_component_code_blocks(int64_t w, int64_t h, const j2k_comp_coding_params &tccp) {
  const bool precincts = (tccp.coding_style & TKW_CSTY_PRECINCTS) != 0;
  int64_t blocks = 0;
  for (int r = 0; r < tccp.numresolutions; ++r) {
    const int xexp = code_block_exponent(tccp.cblk_width_exp, precincts, tccp.precinct_width_exp[r], r);
    const int yexp = code_block_exponent(tccp.cblk_height_exp, precincts, tccp.precinct_height_exp[r], r);
    const int shift = tccp.numresolutions - r - (r > 0 ? 0 : 1);
    const int64_t band_w = ceil_div(w, int64_t{1} << shift), band_h = ceil_div(h, int64_t{1} << shift);
    blocks += (r > 0 ? 3 : 1) * band_code_blocks(band_w, band_h, xexp, yexp);
  }
  return blocks;
}

// At most how many code-blocks the first components of the image have,
// counting every tile as large as a full one (the image's samples, bounded
// before, keep this small).
inline int64_t image_code_blocks(const tkw_image &image, int components, const j2k_coding_params &cp,
                                 const j2k_tile_coding_params &coding) {
  int64_t blocks = 0;
  for (int c = 0; c < components; ++c) {
    const tkw_image_comp &comp = image.components[c];
    const int64_t w = std::min(ceil_div(cp.tile_width, comp.subsampling_x) + 1,
                               component_extent(image.x0, image.x1, comp.subsampling_x));
    const int64_t h = std::min(ceil_div(cp.tile_height, comp.subsampling_y) + 1,
                               component_extent(image.y0, image.y1, comp.subsampling_y));
    blocks += tile_component_code_blocks(w, h, coding.comp_params[c]);
  }
  return blocks * cp.tw * cp.th;
}

// Whether the main header read by the decoding declares an image the
// fuzzer can afford to decode whole.
inline bool decoding_is_affordable(const fuzz_decoding &header) {
  const tkw_image *image = header.image();
  if (image == nullptr || declares_more_samples_than(image, FUZZ_MAX_SAMPLES)) return false;
  const int components = std::min(header.codestream_components(), image->numcomps);
  const j2k_coding_params &cp = header.coding_params();
  const j2k_tile_coding_params &coding = header.main_header_coding();
  return tile_resolutions(components, cp, coding) <= FUZZ_MAX_TILE_RESOLUTIONS &&
         image_code_blocks(*image, components, cp, coding) <= FUZZ_MAX_CODE_BLOCKS;
}

inline int64_t siz_field(const uint8_t *siz, size_t at, size_t bytes) {
  int64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | siz[at + i];
  return value;
}

// Whether the first SIZ segment right after SOC in the data (at its start in
// a codestream, in the contiguous-codestream box of a JP2 file, in the main
// header data-bin of a JPT-stream) declares more than limit tile-components,
// read before any decoding (the decoder sets up a record for every tile as it
// reads the main header); false when SOC and SIZ are not found. Each factor is
// checked on its own first, so that the product stays far inside 64 bits.
inline bool declares_more_tile_components_than(const uint8_t *data, size_t size, int64_t limit) {
  constexpr uint8_t soc_siz[] = {0xff, 0x4f, 0xff, 0x51};
  const uint8_t *soc = std::search(data, data + size, soc_siz, soc_siz + sizeof soc_siz);
  if (data + size - soc < 42) return false;
  const uint8_t *siz = soc + 4;  // after SOC and the SIZ marker: Lsiz, Rsiz, Xsiz, ...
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

// Reads the main header, then decodes the whole codestream when its tiles,
// resolutions, code-blocks and samples are of a number the fuzzer can
// afford; true when a complete image came out.
inline bool decode_fuzz_codestream(const tkw_decoder_params &chosen, const uint8_t *data, size_t size) {
  if (declares_more_tile_components_than(data, size, FUZZ_MAX_TILE_COMPONENTS)) return false;
  if (!decoding_is_affordable(fuzz_decoding(chosen, TKW_LIMIT_MAIN_HEADER, data, size))) return false;
  return fuzz_decoding(chosen, TKW_LIMIT_DECODE_ALL, data, size).image() != nullptr;
}

// A fuzz input: parameter byte, then compressed data. The bits of forced
// are chosen whatever the parameter byte says (the correction target sets
// FUZZ_CHOICE_CORRECTION, so that no mutation turns correction off).
inline bool decode_fuzz_input(const uint8_t *data, size_t size, uint8_t forced = 0) {
  if (size < 1) return false;
  tkw_decoder_params params;
  choose_fuzz_parameters(data[0] | forced, params);
  return decode_fuzz_codestream(params, data + 1, size - 1);
}

#endif
