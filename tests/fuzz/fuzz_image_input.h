// One fuzz input read by an image reader, as the reader fuzz targets and the
// regression replay both do: the first byte chooses the image origin and
// subsampling, a RAW input then gives its -F geometry in three bytes, and the
// rest is the file.
#ifndef TARNWICK_FUZZ_IMAGE_INPUT_H
#define TARNWICK_FUZZ_IMAGE_INPUT_H

#include <tiffio.h>

#include <cstdint>
#include <string>

#include "convert.h"
#include "fuzz_support.h"

enum class fuzz_image_format { pnm, pgx, bmp, tga, raw, tif, png };

// Files whose headers declare more pixels than this are not read: readers
// of compressed or run-length coded samples may rightly fill a large image
// from a few bytes, which is no fault but slows the fuzzer to a crawl.
constexpr int64_t FUZZ_MAX_PIXELS = int64_t{1} << 20;

inline uint32_t fuzz_be32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

inline bool fuzz_pixels_affordable(int64_t width, int64_t height) {
  if (width < 0) width = -width;
  if (height < 0) height = -height;
  return width <= FUZZ_MAX_PIXELS && height <= FUZZ_MAX_PIXELS && width * height <= FUZZ_MAX_PIXELS;
}

// The size the header of a PNG, BMP or TIFF file declares, looked at before
// the reader runs; other formats need a byte per sample in the file.
inline bool fuzz_header_affordable(fuzz_image_format format, const fuzz_bytes &file, const std::string &path) {
  switch (format) {
    case fuzz_image_format::png:
      return file.size < 24 || fuzz_pixels_affordable(fuzz_be32(file.data + 16), fuzz_be32(file.data + 20));
    case fuzz_image_format::bmp:
      return file.size < 26 || fuzz_pixels_affordable(static_cast<int32_t>(convert_le32(file.data + 18)),
                                                      static_cast<int32_t>(convert_le32(file.data + 22)));
    case fuzz_image_format::tif: {
      TIFF *tiff = TIFFOpen(path.c_str(), "r");
      if (tiff == nullptr) return true;
      uint32_t width = 0, height = 0;
      TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
      TIFFClose(tiff);
      return fuzz_pixels_affordable(width, height);
    }
    default:
      return true;
  }
}

// Bit 0 and 1: subsampling 2 in x and y; bit 2: an image origin of (3, 5).
inline void choose_reader_parameters(uint8_t choice, tkw_encoder_params &params) {
  tkw_set_default_encoder_parameters(&params);
  params.subsampling_x = choice & 1 ? 2 : 1;
  params.subsampling_y = choice & 2 ? 2 : 1;
  params.image_origin_x = choice & 4 ? 3 : 0;
  params.image_origin_y = choice & 4 ? 5 : 0;
}

// The -F geometry of a RAW input from three bytes: up to 64 x 64 samples of
// 1 to 4 components, 1 to 16 bits, signed or not.
inline raw_params take_raw_geometry(fuzz_bytes &input) {
  const uint8_t width = input.take(), height = input.take(), form = input.take();
  return raw_params{1 + width % 64, 1 + height % 64, 1 + (form & 3), 1 + ((form >> 2) & 15), (form >> 6) & 1};
}

inline tkw_image *read_fuzz_file(fuzz_image_format format, const char *path, tkw_encoder_params &params,
                                 const raw_params &raw) {
  switch (format) {
    case fuzz_image_format::pnm: return pnmtoimage(path, &params);
    case fuzz_image_format::pgx: return pgxtoimage(path, &params);
    case fuzz_image_format::bmp: return bmptoimage(path, &params);
    case fuzz_image_format::tga: return tgatoimage(path, &params);
    case fuzz_image_format::raw: return rawtoimage(path, &params, &raw);
    case fuzz_image_format::tif: return tiftoimage(path, &params);
    case fuzz_image_format::png: return pngtoimage(path, &params);
  }
  return nullptr;
}

// Reads one fuzz input with the reader of the format; true when an image came out.
inline bool read_fuzz_image(fuzz_image_format format, const uint8_t *data, size_t size) {
  fuzz_bytes input{data, size};
  tkw_encoder_params params;
  choose_reader_parameters(input.take(), params);
  const raw_params raw = format == fuzz_image_format::raw ? take_raw_geometry(input) : raw_params{};
  const std::string path = fuzz_memory_file(input.data, input.size);
  if (path.empty() || !fuzz_header_affordable(format, input, path)) return false;
  tkw_image *image = read_fuzz_file(format, path.c_str(), params, raw);
  const bool read = image != nullptr;
  tkw_destroy_image(image);
  return read;
}

#endif
