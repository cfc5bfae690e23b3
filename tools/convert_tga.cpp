// Uncompressed true-colour TGA files of 24 or 32 bits per pixel: an 18-byte
// header, then blue, green, red and (at 32 bits) alpha bytes, row by row.
#include <algorithm>
#include <cmath>
#include <vector>

#include "convert.h"

namespace {

// The reader takes exactly this many bytes and write_tgaheader builds the same count, so pixel
// data or an image ID starts right after them.
constexpr size_t TGA_HEADER_SIZE = 18;
constexpr int TGA_LARGEST_SIDE = 65535;  // width and height are 16-bit fields
constexpr uint8_t TGA_TOP_FIRST = 32;     // descriptor bit 5: rows stored top first
constexpr uint8_t TGA_ATTRIBUTE_BITS = 8;
constexpr uint8_t TGA_TRUE_COLOUR = 2;

void print_short_read() {
  std::fprintf(stderr, "\nError: fread return a number of element different from the expected.\n");
}

// Fills every pixel's components from the stored rows.
void fill_samples(tkw_image *image, const std::vector<uint8_t> &pixels, bool bottom_up) {
  tkw_image_comp *comps = image->components;
  const size_t width = static_cast<size_t>(comps[0].width);
  const int32_t height = comps[0].height;
  // File byte k of a pixel goes to component FILE_ORDER[k]. Three components stop at k = 2, so the
  // alpha entry is reached only with four.
  constexpr int32_t FILE_ORDER[] = {2, 1, 0, 3};  // blue, green, red, alpha
  // One running pointer is enough, because rows and pixels follow each other without padding; a 2
  // by 2 image of 24 bits uses up 12 bytes.
  const uint8_t *byte = pixels.data();
  for (int32_t y = 0; y < height; ++y) {
    // In a bottom-up file the first stored row is the lowest: with height 4, y = 0 fills row 3 and
    // y = 3 fills row 0.
    const size_t row_start = static_cast<size_t>(bottom_up ? height - 1 - y : y) * width;
    for (size_t x = 0; x < width; ++x)
      for (int32_t k = 0; k < image->numcomps; ++k) comps[FILE_ORDER[k]].samples[row_start + x] = *byte++;
  }
}

// ---------------------------------------------------------------- writing

// A value scaled by the single-precision factor in double precision, clamped
// to a byte before the conversion.
uint8_t scaled_byte(int32_t value, float factor) {
  // The final cast drops the fraction. A 5-bit sample of 16 has the factor 255 / 31, about 8.226,
  // which gives 131.6 and is stored as 131. Without the clamp, a value outside 0 to 255 would make
  // the cast undefined.
  const double scaled = static_cast<double>(static_cast<float>(value)) * static_cast<double>(factor);
  return static_cast<uint8_t>(std::clamp(scaled, 0.0, 255.0));
}

// Checks what pixel_bytes relies on: a precision of at least 1, since 0 would make its divisor 2^0
// - 1 zero, and further components that match the first, since one index runs through them all.
bool writable(const tkw_image *image) {
  const tkw_image_comp &first = image->components[0];
  if (first.precision < 1 || first.samples == nullptr) return false;
  for (int32_t k = 1; k < image->numcomps; ++k)
    if (!convert_same_grid(first, image->components[k])) return false;
  return true;
}

// Blue, green, red and alpha bytes of every pixel, top row first. A grey
// image gives three equal colour bytes; alpha is the last of two or four
// components, written without a sign offset.
std::vector<uint8_t> pixel_bytes(const tkw_image *image, bool alpha) {
  const tkw_image_comp *comps = image->components;
  // The factor comes from component 0 and serves every component, alpha included. A 4-bit image
  // gets 255 / 15 = 17, so 15 becomes 255. ldexp works in floating point, so a precision of 32
  // does not overflow as an int shift would.
  const float factor = static_cast<float>(255.0 / (std::ldexp(1.0, comps[0].precision) - 1.0));
  const bool colour = image->numcomps >= 3;
  // With two components the second is alpha, so green and blue must fall back to component 0
  // unless there are at least three.
  const tkw_image_comp *file_order[] = {&comps[colour ? 2 : 0], &comps[colour ? 1 : 0], &comps[0]};
  const size_t pixels = static_cast<size_t>(comps[0].width) * comps[0].height;
  std::vector<uint8_t> bytes;
  bytes.reserve(pixels * (alpha ? 4 : 3));
  for (size_t i = 0; i < pixels; ++i) {
    for (const tkw_image_comp *comp : file_order)
      bytes.push_back(scaled_byte(convert_unsigned_sample(*comp, comp->samples[i]), factor));
    if (alpha) bytes.push_back(scaled_byte(comps[image->numcomps - 1].samples[i], factor));
  }
  return bytes;
}

}  // namespace

// Returns 1 with the file placed at the first pixel byte, or 0 on failure. The four results are
// stored only on success.
int tga_read_header(FILE *file, int *bits_per_pixel, int *width, int *height, int *bottom_up) {
  uint8_t header[TGA_HEADER_SIZE];
  // The ID's length is a single byte, so 255 is the longest it can be. The text is read only to
  // move past it; a length of 0 reads nothing and passes.
  uint8_t image_id[UINT8_MAX];
  if (std::fread(header, 1, TGA_HEADER_SIZE, file) != TGA_HEADER_SIZE ||
      std::fread(image_id, 1, header[0], file) != header[0]) {
    print_short_read();
    return 0;
  }
  // Types 9 to 11 are the run-length coded forms.
  if (header[2] > 8) {
    std::fprintf(stderr, "Sorry, compressed tga files are not currently supported.\n");
    return 0;
  }
  // Entries of 15 or 16 bits take two bytes each.
  const long colour_map_size = static_cast<long>(convert_le16(header + 5)) * ((header[7] + 7) / 8);
  // A palette is reported and stepped over, not refused: 256 entries of 24 bits move the file on
  // by 768 bytes. Whether the image can be read is left to the depth check in tgatoimage.
  if (colour_map_size > 0) {
    std::fprintf(stderr, "File contains a palette - not yet supported.");
    if (std::fseek(file, colour_map_size, SEEK_CUR) != 0) return 0;
  }
  *width = static_cast<int>(convert_le16(header + 12));
  *height = static_cast<int>(convert_le16(header + 14));
  *bits_per_pixel = header[16];
  *bottom_up = (header[17] & TGA_TOP_FIRST) == 0 ? 1 : 0;
  return 1;
}

// Returns 1 on success and 0 on failure, the reverse of imagetotga.
int write_tgaheader(output_file &file, int bits_per_pixel, int width, int height, int top_first) {
  if (bits_per_pixel <= 0 || width <= 0 || height <= 0) return 0;
  if (bits_per_pixel >= 256) {
    std::fprintf(stderr, "ERROR: Wrong bits per pixel inside tga_header");
    return 0;
  }
  // A larger side would lose its high bits in the 16-bit field; 65536 would be stored as 0.
  if (width > TGA_LARGEST_SIDE || height > TGA_LARGEST_SIDE) {
    std::fprintf(stderr, "ERROR: Image of %d x %d pixels does not fit a tga_header\n", width, height);
    return 0;
  }
  // These twelve bytes run from the ID length to the image origin, with no ID and no palette.
  // Width, height, depth and descriptor must follow in this order to make up the 18 bytes.
  std::vector<uint8_t> header = {0, 0, TGA_TRUE_COLOUR, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  convert_put_le16(header, static_cast<uint32_t>(width));
  convert_put_le16(header, static_cast<uint32_t>(height));
  header.push_back(static_cast<uint8_t>(bits_per_pixel));
  header.push_back(top_first ? TGA_TOP_FIRST | TGA_ATTRIBUTE_BITS : TGA_ATTRIBUTE_BITS);
  if (file.write(header.data(), header.size())) return 1;
  std::fprintf(stderr, "\nwrite_tgaheader: write ERROR\n");
  return 0;
}

tkw_image *tgatoimage(const char *path, tkw_encoder_params *params) {
  if (path == nullptr || params == nullptr) return nullptr;
  file_handle file = convert_open_input(path, "Failed to open %s for reading !!\n");
  if (!file) return nullptr;
  int bits_per_pixel = 0, width = 0, height = 0, bottom_up = 0;
  if (!tga_read_header(file.get(), &bits_per_pixel, &width, &height, &bottom_up)) return nullptr;
  // Other depths, such as 8-bit grey or 16-bit colour, end here without a message.
  if (bits_per_pixel != 24 && bits_per_pixel != 32) return nullptr;
  const int32_t components = bits_per_pixel / 8;
  const image_shape shape{width, height, components, {8, 1, 0}};
  std::vector<uint8_t> pixels;
  // The image is checked against the bytes left after the header before the pixel buffer is read,
  // so the header must have been consumed first.
  if (!convert_check_image("tgatoimage", shape, *params, convert_bytes_left(file.get())) ||
      !convert_read_bytes(file.get(), static_cast<size_t>(convert_sample_bytes(shape)), pixels))
    return nullptr;
  tkw_image *image = convert_create_image(*params, components, convert_component_params(*params, width, height, 8, 0),
                                          TKW_COLOR_SPACE_SRGB);
  if (image != nullptr) fill_samples(image, pixels, bottom_up != 0);
  return image;
}

int imagetotga(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr || image->numcomps < 1 || image->components == nullptr) return 1;
  output_file file(path, "ERROR -> failed to open %s for writing\n");
  if (!file.is_open()) return 1;
  if (!writable(image)) {
    std::fprintf(stderr, "Unable to create a tga file with such J2K image charateristics.");
    return 1;
  }
  // Two components are grey with alpha and four are colour with alpha. With five or more, only the
  // first three are written.
  const bool alpha = image->numcomps == 2 || image->numcomps == 4;
  const tkw_image_comp &first = image->components[0];
  if (!write_tgaheader(file, alpha ? 32 : 24, first.width, first.height, 1)) return 1;
  const std::vector<uint8_t> bytes = pixel_bytes(image, alpha);
  // The file is committed only once the header and all pixel bytes have been written; any earlier
  // failure returns 1 without reaching commit.
  if (file.write(bytes.data(), bytes.size()) && file.commit()) return 0;
  std::fprintf(stderr, "failed to write 1 byte for %s\n", path);
  return 1;
}
