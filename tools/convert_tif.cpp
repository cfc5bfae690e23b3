// TIFF files through libtiff: strip-organised files of 8, 12 or 16 bits per
// sample (RGB or minimum-is-black grey, with an optional alpha sample) are
// read, and images are written as uncompressed 8- or 16-bit files.
#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "codec_handles.h"
#include "convert.h"

namespace {

struct tiff_closer {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using tiff_handle = std::unique_ptr<TIFF, tiff_closer>;

struct strip_freer {
  void operator()(uint8_t *buffer) const { _TIFFfree(buffer); }
};
using strip_buffer = std::unique_ptr<uint8_t, strip_freer>;

constexpr uint16_t PHOTOMETRIC_GREY = PHOTOMETRIC_MINISBLACK;

// Prints a refusal followed by "\tAborting\n" on the standard error stream.
void abort_with(const char *format, ...) __attribute__((format(printf, 1, 2)));
void abort_with(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\tAborting\n", stderr);
}

// One strip buffer of libtiff's heap, or null when it cannot be had.
strip_buffer allocate_strip(tmsize_t size) {
  return strip_buffer(size > 0 ? static_cast<uint8_t *>(_TIFFmalloc(size)) : nullptr);
}

// ---------------------------------------------------------------- reading

struct tiff_header {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, sample_format = 0, samples_per_pixel = 0, photometric = 0, planar = 0;
  uint16_t extra_count = 0;
  uint16_t first_extra = 0;
};

// Tags a file may leave out take TIFF's defaults: one sample of one bit per
// pixel, unsigned integers, interleaved.
tiff_header read_header(TIFF *tiff) {
  tiff_header header;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &header.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &header.height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &header.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &header.sample_format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &header.samples_per_pixel);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &header.photometric);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &header.planar);
  uint16_t *extra_values = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &header.extra_count, &extra_values);
  if (header.extra_count > 0 && extra_values != nullptr) header.first_extra = extra_values[0];
  return header;
}

int32_t colour_channels(const tiff_header &header) { return header.photometric == PHOTOMETRIC_RGB ? 3 : 1; }

// A sample beyond the colour channels is alpha when no ExtraSamples value
// says otherwise: libtiff reports a missing tag as unspecified extra samples,
// and GraphicsMagick marks alpha so. Associated and unassociated alpha
// always are.
bool has_alpha(const tiff_header &header) {
  if (header.extra_count == 0 || header.first_extra == EXTRASAMPLE_UNSPECIFIED)
    return header.samples_per_pixel > colour_channels(header);
  return header.first_extra == EXTRASAMPLE_ASSOCALPHA || header.first_extra == EXTRASAMPLE_UNASSALPHA;
}

int32_t component_count(const tiff_header &header) {
  return colour_channels(header) + (has_alpha(header) ? 1 : 0);
}

// Whether this reader can take the file; false after its message.
bool header_supported(TIFF *tiff, const tiff_header &header) {
  if (header.bits != 8 && header.bits != 12 && header.bits != 16) {
    abort_with("imagetotif: Bits=%d, Only 8 and 16 bits implemented\n", header.bits);
    return false;
  }
  if (header.photometric != PHOTOMETRIC_GREY && header.photometric != PHOTOMETRIC_RGB) {
    abort_with("tiftoimage: Bad color format %d.\n\tOnly RGB(A) and GRAY(A) has been implemented\n",
               header.photometric);
    return false;
  }
  if (TIFFIsTiled(tiff)) {
    abort_with("tiftoimage: Tiled files are not supported, only strips.\n");
    return false;
  }
  if (header.planar != PLANARCONFIG_CONTIG) {
    abort_with("tiftoimage: PlanarConfiguration %d is not supported, only interleaved samples.\n", header.planar);
    return false;
  }
  if (header.sample_format != SAMPLEFORMAT_UINT) {
    abort_with("tiftoimage: SampleFormat %d is not supported, only unsigned integers.\n", header.sample_format);
    return false;
  }
  if (header.samples_per_pixel < component_count(header)) {
    abort_with("tiftoimage: %d samples per pixel are too few for %d components.\n", header.samples_per_pixel,
               component_count(header));
    return false;
  }
  return true;
}

// Sample i of a row: a byte, a 16-bit value in the host's order, or 12 bits
// packed most significant first.
uint32_t sample_at(const uint8_t *row, size_t i, uint16_t bits) {
  switch (bits) {
    case 8: return row[i];
    case 16: {
      uint16_t value = 0;
      std::memcpy(&value, row + 2 * i, sizeof value);
      return value;
    }
    default: {
      const uint8_t *pair = row + i / 2 * 3;
      return i % 2 == 0 ? (pair[0] << 4) | (pair[1] >> 4) : ((pair[1] & 15) << 8) | pair[2];
    }
  }
}

// Digital Cinema brings 8- and 16-bit RGB samples to 12 bits.
uint32_t cinema_sample(uint32_t value, uint16_t bits) {
  constexpr uint32_t TOP_12 = 4095;
  switch (bits) {
    case 8: return value * 16;
    case 16: {
      const uint32_t scaled = (value + 8) >> 4;
      return scaled > TOP_12 ? TOP_12 : scaled;
    }
    default: return value;
  }
}

// How the samples of the file become the image.
struct tiff_reading {
  tiff_header header;
  int32_t components;
  bool cinema;        // RGB samples brought to 12 bits
  size_t row_bytes;   // one decoded row, as libtiff lays it out
};

void fill_row(tkw_image *image, const tiff_reading &reading, const uint8_t *row, uint32_t y) {
  const uint32_t width = reading.header.width;
  const uint16_t bits = reading.header.bits;
  const size_t stride = reading.header.samples_per_pixel;
  for (uint32_t x = 0; x < width; ++x)
    for (int32_t c = 0; c < reading.components; ++c) {
      const uint32_t value = sample_at(row, x * stride + static_cast<size_t>(c), bits);
      image->components[c].samples[static_cast<size_t>(y) * width + x] =
          static_cast<int32_t>(reading.cinema ? cinema_sample(value, bits) : value);
    }
}

// Reads strip after strip into the planes, whole rows at a time; a strip
// that cannot be read or too few rows end the reading with false.
bool read_strips(TIFF *tiff, tkw_image *image, const tiff_reading &reading) {
  const tmsize_t strip_size = TIFFStripSize(tiff);
  if (strip_size <= 0 || static_cast<size_t>(strip_size) < reading.row_bytes) {
    abort_with("tiftoimage: Bad strip size %lld.\n", static_cast<long long>(strip_size));
    return false;
  }
  strip_buffer buffer = allocate_strip(strip_size);
  if (!buffer) {
    abort_with("tiftoimage: Out of memory for a strip of %lld bytes.\n", static_cast<long long>(strip_size));
    return false;
  }
  const uint32_t height = reading.header.height;
  uint32_t y = 0;
  const uint32_t strips = TIFFNumberOfStrips(tiff);
  for (uint32_t strip = 0; strip < strips && y < height; ++strip) {
    const tmsize_t decoded = TIFFReadEncodedStrip(tiff, strip, buffer.get(), strip_size);
    if (decoded <= 0) {
      abort_with("tiftoimage: Strip %u could not be read.\n", strip);
      return false;
    }
    const size_t rows = static_cast<size_t>(decoded) / reading.row_bytes;
    for (size_t r = 0; r < rows && y < height; ++r, ++y) fill_row(image, reading, buffer.get() + r * reading.row_bytes, y);
  }
  if (y < height) {
    abort_with("tiftoimage: The strips hold %u of %u rows.\n", y, height);
    return false;
  }
  return true;
}

tkw_image *create_image(const tiff_reading &reading, const tkw_encoder_params &params) {
  const tiff_header &header = reading.header;
  const int32_t width = static_cast<int32_t>(header.width), height = static_cast<int32_t>(header.height);
  const int32_t precision = reading.cinema ? 12 : header.bits;
  const std::vector<tkw_image_comp_params> comps(static_cast<size_t>(reading.components),
                                                 convert_component_params(params, width, height, precision, 0));
  const tkw_color_space space = header.photometric == PHOTOMETRIC_RGB ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY;
  tkw_image *image = tkw_create_image(reading.components, comps.data(), space);
  if (image != nullptr) convert_set_image_area(image, params, width, height);
  return image;
}

// ---------------------------------------------------------------- writing

// The bit depth written for a precision: 8 or 16, 16 for 9 to 15; 0 for none.
uint16_t written_depth(int32_t precision) {
  if (precision == 8) return 8;
  return precision >= 9 && precision <= 16 ? 16 : 0;
}

struct tiff_plan {
  uint32_t width, height;
  int32_t channels;  // 1 to 4: grey, grey and alpha, RGB, RGB and alpha
  int32_t precision;
  uint16_t depth;
};

void set_tags(TIFF *tiff, const tiff_plan &plan) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, plan.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, plan.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(plan.channels));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, plan.depth);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, plan.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_GREY);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t{1});
  // The alpha sample is declared, so that readers take it as alpha.
  if (plan.channels == 2 || plan.channels == 4) {
    const uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t{1}, alpha);
  }
}

void fill_strip(uint8_t *strip, const tkw_image *image, const tiff_plan &plan, uint32_t y) {
  size_t at = 0;
  for (uint32_t x = 0; x < plan.width; ++x)
    for (int32_t c = 0; c < plan.channels; ++c) {
      const tkw_image_comp &comp = image->components[c];
      const uint32_t value =
          convert_widened_sample(comp, comp.samples[static_cast<size_t>(y) * plan.width + x], plan.precision, plan.depth);
      if (plan.depth == 8) {
        strip[at++] = static_cast<uint8_t>(value);
      } else {
        const uint16_t wide = static_cast<uint16_t>(value);
        std::memcpy(strip + at, &wide, sizeof wide);
        at += sizeof wide;
      }
    }
}

// One row per strip; false when libtiff cannot write a strip or the directory.
bool write_rows(TIFF *tiff, const tkw_image *image, const tiff_plan &plan) {
  set_tags(tiff, plan);
  const tmsize_t strip_size = TIFFStripSize(tiff);
  strip_buffer strip = allocate_strip(strip_size);
  if (!strip) return false;
  for (uint32_t y = 0; y < plan.height; ++y) {
    fill_strip(strip.get(), image, plan, y);
    if (TIFFWriteEncodedStrip(tiff, y, strip.get(), strip_size) < 0) return false;
  }
  return TIFFFlush(tiff) == 1;
}

}  // namespace

// ---------------------------------------------------------------- interface

tkw_image *tiftoimage(const char *path, tkw_encoder_params *params) {
  if (path == nullptr || params == nullptr) return nullptr;
  tiff_handle tiff(TIFFOpen(path, "r"));
  if (!tiff) {
    std::fprintf(stderr, "tiftoimage:Failed to open %s for reading\n", path);
    return nullptr;
  }
  const tiff_header header = read_header(tiff.get());
  if (!header_supported(tiff.get(), header)) return nullptr;
  const image_shape shape{header.width, header.height, header.samples_per_pixel, {0, 1, 0}};
  if (!convert_check_image("tiftoimage", shape, *params, 0)) return nullptr;

  const tiff_reading reading{header, component_count(header),
                             header.photometric == PHOTOMETRIC_RGB && params->cinema_mode != TKW_CINEMA_OFF,
                             static_cast<size_t>(TIFFScanlineSize(tiff.get()))};
  const size_t needed = (static_cast<size_t>(header.width) * header.samples_per_pixel * header.bits + 7) / 8;
  if (reading.row_bytes < needed) {
    abort_with("tiftoimage: Bad row size %zu.\n", reading.row_bytes);
    return nullptr;
  }
  image_handle image(create_image(reading, *params));
  if (!image || !read_strips(tiff.get(), image.get(), reading)) return nullptr;
  return image.release();
}

int imagetotif(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr || image->components == nullptr || image->numcomps < 1) return 1;
  const tkw_image_comp &first = image->components[0];
  const tiff_plan plan{static_cast<uint32_t>(first.width), static_cast<uint32_t>(first.height),
                       convert_channel_count(image, false), first.precision, written_depth(first.precision)};
  if (plan.depth == 0) {
    abort_with("imagetotif: Bits=%d, Only 8 and 16 bits implemented\n", first.precision);
    return 1;
  }
  if (plan.channels == 0) {
    std::fputs("imagetotif: Bad color format.\n\tOnly RGB(A) and GRAY(A) has been implemented\n", stderr);
    abort_with("\tFOUND: numcomps(%d)\n", image->numcomps);
    return 1;
  }
  tiff_handle tiff(TIFFOpen(path, "wb"));
  if (!tiff) {
    std::fprintf(stderr, "imagetotif:failed to open %s for writing\n", path);
    return 1;
  }
  const bool written = write_rows(tiff.get(), image, plan);
  tiff.reset();
  if (written) return 0;
  std::fprintf(stderr, "imagetotif: failed to write %s\n", path);
  convert_remove_output(path);
  return 1;
}
