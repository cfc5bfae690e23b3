// PNG files through libpng: every PNG file is read into an 8- or 16-bit RGB
// or RGBA image, and images are written as grey, grey-with-alpha, RGB or RGBA
// files of 1, 2, 4, 8 or 16 bits.
//
// libpng reports an error by a long jump back to the setjmp of the function
// that called it. The functions that arm it (read_header, read_rows,
// write_png) hold no object with a destructor, so the jump passes over none;
// everything with one lives in their callers.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "codec_handles.h"
#include "convert.h"

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// What the file's header and the chosen transforms make of the image.
struct png_shape {
  uint32_t width, height;
  int32_t precision;   // 8 or 16 after the transforms
  int32_t components;  // 3, or 4 with alpha
  size_t row_bytes;
};

// ---------------------------------------------------------------- reading

// The libpng records of one read or one write, destroyed on every way out.
class png_records {
 public:
  explicit png_records(bool writing) : writing_(writing) {
    png = writing ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)
                  : png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~png_records() {
    if (png == nullptr) return;
    png_infopp info_record = info != nullptr ? &info : nullptr;
    if (writing_)
      png_destroy_write_struct(&png, info_record);
    else
      png_destroy_read_struct(&png, info_record, nullptr);
  }
  png_records(const png_records &) = delete;
  png_records &operator=(const png_records &) = delete;

  png_structp png = nullptr;
  png_infop info = nullptr;

 private:
  bool writing_;
};

// Palettes, grey below 8 bits and tRNS transparency are expanded, grey
// becomes RGB, and the samples are brought from the file's gamma (sRGB's
// when it names none) to a screen gamma of 2.2.
void choose_transforms(png_structp png, png_infop info, int color_type, int bit_depth) {
  if (color_type == PNG_COLOR_TYPE_PALETTE || (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) ||
      png_get_valid(png, info, PNG_INFO_tRNS) != 0)
    png_set_expand(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  double file_gamma = 0.45455;
  if (png_get_gAMA(png, info, &file_gamma) == 0) file_gamma = 0.45455;
  png_set_gamma(png, 2.2, file_gamma);
  png_set_interlace_handling(png);
}

// Reads the chunks up to the image data and sets the transforms; false on a
// libpng error (reported by libpng) or a header it cannot give.
bool read_header(png_structp png, png_infop info, FILE *file, png_shape *shape) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_sig_bytes(png, sizeof PNG_SIGNATURE);
  png_set_user_limits(png, CONVERT_MAX_SAMPLES, CONVERT_MAX_SAMPLES);
  png_set_chunk_cache_max(png, PNG_USER_CHUNK_CACHE_MAX);
  png_set_chunk_malloc_max(png, PNG_USER_CHUNK_MALLOC_MAX);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0, compression = 0, filter = 0;
  if (png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, &compression, &filter) == 0)
    return false;
  choose_transforms(png, info, color_type, bit_depth);
  png_read_update_info(png, info);
  shape->width = width;
  shape->height = height;
  shape->precision = png_get_bit_depth(png, info);
  shape->components = png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  shape->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Every row holds its pixels' 8- or 16-bit samples.
bool shape_usable(const png_shape &shape) {
  const size_t sample_bytes = shape.precision == 16 ? 2 : 1;
  return (shape.precision == 8 || shape.precision == 16) &&
         shape.row_bytes >= size_t{shape.width} * static_cast<size_t>(shape.components) * sample_bytes;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_image(png, rows);
  return true;
}

// The decoded rows, one buffer for the whole image.
struct png_pixels {
  std::vector<uint8_t> bytes;
  std::vector<png_bytep> rows;
};

bool allocate_pixels(const png_shape &shape, png_pixels &pixels) {
  try {
    pixels.bytes.resize(shape.row_bytes * shape.height);
    pixels.rows.resize(shape.height);
  } catch (const std::bad_alloc &) {
    std::fputs("pngtoimage: out of memory for the rows\n", stderr);
    return false;
  }
  for (uint32_t y = 0; y < shape.height; ++y) pixels.rows[y] = pixels.bytes.data() + shape.row_bytes * y;
  return true;
}

void fill_planes(tkw_image *image, const png_shape &shape, const png_pixels &pixels) {
  const size_t sample_bytes = shape.precision == 16 ? 2 : 1;
  for (uint32_t y = 0; y < shape.height; ++y) {
    const uint8_t *byte = pixels.rows[y];
    for (uint32_t x = 0; x < shape.width; ++x)
      for (int32_t c = 0; c < shape.components; ++c, byte += sample_bytes)
        image->components[c].samples[static_cast<size_t>(y) * shape.width + x] =
            sample_bytes == 2 ? (byte[0] << 8) | byte[1] : byte[0];
  }
}

tkw_image *create_image(const png_shape &shape, const tkw_encoder_params &params) {
  const int32_t width = static_cast<int32_t>(shape.width), height = static_cast<int32_t>(shape.height);
  const std::vector<tkw_image_comp_params> comps(static_cast<size_t>(shape.components),
                                                 convert_component_params(params, width, height, shape.precision, 0));
  tkw_image *image = tkw_create_image(shape.components, comps.data(), TKW_COLOR_SPACE_SRGB);
  if (image != nullptr) convert_set_image_area(image, params, width, height);
  return image;
}

bool has_signature(FILE *file) {
  uint8_t bytes[sizeof PNG_SIGNATURE];
  return std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
         std::memcmp(bytes, PNG_SIGNATURE, sizeof bytes) == 0;
}

// ---------------------------------------------------------------- writing

struct png_plan {
  uint32_t width, height;
  int32_t channels;  // 1 to 4: grey, grey and alpha, RGB, RGB and alpha
  int32_t precision;
  int32_t depth;
};

// The bit depth written for a precision: 16 for 9 to 15, 8 for 1 to 7 beside
// other components, else the precision itself when PNG has it; 0 for none.
int32_t written_depth(int32_t precision, int32_t numcomps) {
  if (precision >= 9 && precision <= 15) return 16;
  if (precision >= 1 && precision <= 7 && numcomps >= 2) return 8;
  switch (precision) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16: return precision;
    default: return 0;
  }
}

int color_type_of(int32_t channels) {
  constexpr int TYPES[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                           PNG_COLOR_TYPE_RGB_ALPHA};
  return TYPES[channels - 1];
}

// Every written channel is significant to the full bit depth.
png_color_8 significant_bits(const png_plan &plan) {
  const png_byte depth = static_cast<png_byte>(plan.depth);
  png_color_8 bits{};
  if (plan.channels >= 3)
    bits.red = bits.green = bits.blue = depth;
  else
    bits.gray = depth;
  if (plan.channels == 2 || plan.channels == 4) bits.alpha = depth;
  return bits;
}

// One row as libpng takes it: two bytes per sample at 16 bits, most
// significant first, else one byte per sample, which libpng packs below 8 bits.
void fill_row(uint8_t *row, const tkw_image *image, const png_plan &plan, uint32_t y) {
  for (uint32_t x = 0; x < plan.width; ++x)
    for (int32_t c = 0; c < plan.channels; ++c) {
      const tkw_image_comp &comp = image->components[c];
      const uint32_t value =
          convert_widened_sample(comp, comp.samples[static_cast<size_t>(y) * plan.width + x], plan.precision, plan.depth);
      if (plan.depth == 16) *row++ = static_cast<uint8_t>(value >> 8);
      *row++ = static_cast<uint8_t>(value);
    }
}

// Writes the whole file; false on a libpng error (reported by libpng).
bool write_png(png_structp png, png_infop info, FILE *file, const tkw_image *image, const png_plan *plan,
               uint8_t *row) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, plan->width, plan->height, plan->depth, color_type_of(plan->channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  const png_color_8 bits = significant_bits(*plan);
  png_set_sBIT(png, info, &bits);
  png_write_info(png, info);
  if (plan->depth < 8) png_set_packing(png);
  for (uint32_t y = 0; y < plan->height; ++y) {
    fill_row(row, image, *plan, y);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- interface

tkw_image *pngtoimage(const char *path, tkw_encoder_params *params) {
  if (path == nullptr || params == nullptr) return nullptr;
  file_handle file(std::fopen(path, "rb"));
  if (!file) {
    std::fprintf(stderr, "pngtoimage: can not open %s\n", path);
    return nullptr;
  }
  if (!has_signature(file.get())) {
    std::fprintf(stderr, "pngtoimage: %s is no valid PNG file\n", path);
    return nullptr;
  }
  png_records reader(false);
  png_shape shape{};
  if (reader.info == nullptr || !read_header(reader.png, reader.info, file.get(), &shape)) return nullptr;
  const image_shape checked{shape.width, shape.height, shape.components, {0, 1, 0}};
  if (!convert_check_image("pngtoimage", checked, *params, 0)) return nullptr;
  if (!shape_usable(shape)) {
    std::fprintf(stderr, "pngtoimage: %s gives rows of %zu bytes at %d bits\n", path, shape.row_bytes, shape.precision);
    return nullptr;
  }
  png_pixels pixels;
  if (!allocate_pixels(shape, pixels) || !read_rows(reader.png, pixels.rows.data())) return nullptr;
  tkw_image *image = create_image(shape, *params);
  if (image != nullptr) fill_planes(image, shape, pixels);
  return image;
}

int imagetopng(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr || image->components == nullptr || image->numcomps < 1) return 1;
  const tkw_image_comp &first = image->components[0];
  const png_plan plan{static_cast<uint32_t>(first.width), static_cast<uint32_t>(first.height),
                      convert_channel_count(image, true), first.precision,
                      written_depth(first.precision, image->numcomps)};
  if (plan.depth == 0) {
    std::fprintf(stderr, "imagetopng: can not create %s\n\twrong bit_depth %d\n", path, first.precision);
    return 1;
  }
  if (plan.channels == 0) {
    std::fprintf(stderr, "imagetopng: can not create %s\n", path);
    return 1;
  }
  output_file out(path);
  if (!out.is_open()) return 1;
  std::vector<uint8_t> row;
  try {
    row.resize(static_cast<size_t>(plan.width) * plan.channels * 2);
  } catch (const std::bad_alloc &) {
    std::fputs("imagetopng: out of memory for a row\n", stderr);
    return 1;
  }
  png_records writer(true);
  if (writer.info == nullptr) return 1;
  if (write_png(writer.png, writer.info, out.get(), image, &plan, row.data()) && out.commit()) return 0;
  std::fprintf(stderr, "imagetopng: failed to write %s\n", path);
  return 1;
}
