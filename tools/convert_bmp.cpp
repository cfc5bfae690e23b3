// Windows bitmap files with the 40-byte information header: the reader takes
// 24-bit, 8-bit and run-length coded 8-bit files, the writer makes 24-bit or
// 8-bit grey files. Rows are stored bottom row first, each padded to a
// multiple of 4 bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "convert.h"

namespace {

// Turns BMP bytes into the 8-bit sample planes of a tkw_image and back. Reading runs in a fixed
// order through one FILE: headers, then the palette from the position the headers leave, then a
// seek to the pixel data. The rows are gathered in a byte vector, still bottom row first, and are
// flipped as the planes are filled. Writing first settles depth, stride and sizes in a bmp_plan,
// then builds the whole file in memory from it and writes that in one call.
constexpr size_t BMP_HEADER_SIZE = 54;  // file header and information header
constexpr uint32_t BMP_INFO_SIZE = 40;
constexpr uint32_t BMP_PALETTE_ENTRIES = 256;
constexpr uint32_t BMP_PIXELS_PER_METRE = 7834;

// Values exactly as the file gives them. Width and height may be zero or negative here, so
// bmptoimage passes them to convert_check_size before anything multiplies them.
struct bmp_header {
  uint32_t data_offset;
  int32_t width, height;
  uint32_t bits_per_pixel;
  uint32_t compression;
  uint32_t colours_used;
};

// Reads and checks the two headers; false after the message.
bool read_header(FILE *file, bmp_header &header) {
  uint8_t bytes[BMP_HEADER_SIZE] = {};
  // A short read is not refused at once, so that a file of another kind or with another header
  // size gets its own message first.
  const size_t read = std::fread(bytes, 1, BMP_HEADER_SIZE, file);
  if (read < 2 || bytes[0] != 'B' || bytes[1] != 'M') {
    std::fprintf(stderr, "Error, not a BMP file!\n");
    return false;
  }
  // The size field occupies bytes 14 to 17, so it can be judged once 18 bytes have arrived.
  if (read >= 18 && convert_le32(bytes + 14) != BMP_INFO_SIZE) {
    std::fprintf(stderr, "Error, unknown BMP header size %d\n", static_cast<int32_t>(convert_le32(bytes + 14)));
    return false;
  }
  if (read < BMP_HEADER_SIZE) {
    std::fprintf(stderr, "Error, the BMP header is cut short after %zu bytes\n", read);
    return false;
  }
  header.data_offset = convert_le32(bytes + 10);
  header.width = static_cast<int32_t>(convert_le32(bytes + 18));
  header.height = static_cast<int32_t>(convert_le32(bytes + 22));
  header.bits_per_pixel = convert_le16(bytes + 28);
  header.compression = convert_le32(bytes + 30);
  header.colours_used = convert_le32(bytes + 46);
  return true;
}

enum class bmp_coding { rgb24, indexed, run_length, unsupported };

// The depth decides first, and compression matters at 8 bits per pixel: 8 bits with compression 1
// is run_length, with compression 2 unsupported.
bmp_coding coding_of(const bmp_header &header) {
  if (header.bits_per_pixel == 24) return bmp_coding::rgb24;
  if (header.bits_per_pixel != 8) return bmp_coding::unsupported;
  if (header.compression == 0) return bmp_coding::indexed;
  return header.compression == 1 ? bmp_coding::run_length : bmp_coding::unsupported;
}

// 256 entries; those the file does not hold stay black.
struct bmp_palette {
  // The full 256 entries exist whatever the file holds, so a pixel byte can index these arrays
  // without a range check.
  uint8_t red[BMP_PALETTE_ENTRIES] = {}, green[BMP_PALETTE_ENTRIES] = {}, blue[BMP_PALETTE_ENTRIES] = {};
  // Decides between one and three image components. Entries the file leaves out are black and do
  // not clear it.
  bool grey = true;  // every entry read has red = green = blue
};

// Reads the palette behind the information header; false after the message.
bool read_palette(FILE *file, const bmp_header &header, bmp_palette &palette) {
  // A count of 0 stands for a full palette, and larger counts are cut to 256. A count of 16 reads
  // 64 bytes, a count of 0 reads 1024.
  const uint32_t entries =
      header.colours_used == 0 || header.colours_used > BMP_PALETTE_ENTRIES ? BMP_PALETTE_ENTRIES : header.colours_used;
  std::vector<uint8_t> bytes;
  if (!convert_read_bytes(file, entries * 4, bytes)) return false;
  for (uint32_t i = 0; i < entries; ++i) {
    // Each entry is stored as blue, green, red and a fourth byte that is ignored.
    palette.blue[i] = bytes[4 * i];
    palette.green[i] = bytes[4 * i + 1];
    palette.red[i] = bytes[4 * i + 2];
    if (palette.red[i] != palette.green[i] || palette.green[i] != palette.blue[i]) palette.grey = false;
  }
  return true;
}

// Decodes run-length coded palette indexes into width x height indexes,
// rows counted from the bottom. Codes that reach beyond a row or beyond the
// last row write nothing; pixels no code reaches keep index 0.
class run_length_decoder {
 public:
  // The vector is kept by reference and never grown, so it must already hold width x height
  // entries and outlive the decoder.
  run_length_decoder(FILE *file, int32_t width, int32_t height, std::vector<uint8_t> &indexes)
      : file_(file), width_(width), height_(height), indexes_(indexes) {}

  // Each code is a pair of bytes. The pair 3 7 writes index 7 three times; 0 3 followed by 5 6 7 0
  // copies 5, 6 and 7 and skips the padding byte. A full row does not start the next one: that
  // takes an end-of-line code or a move. Input that ends early is no error, and the rows decoded
  // so far are kept.
  void decode() {
    while (y_ < height_) {
      const int count = std::getc(file_);
      const int code = std::getc(file_);
      // At the end of the file the second read gives EOF whenever the first did, so testing the
      // second covers both.
      if (code == EOF) return;
      if (count > 0) {
        repeat(count, static_cast<uint8_t>(code));
        continue;
      }
      switch (code) {
        case 0:  // end of line
          ++y_;
          x_ = 0;
          break;
        case 1: return;  // end of bitmap
        case 2:
          if (!move()) return;
          break;
        default:
          if (!copy_literal(code)) return;
      }
    }
  }

 private:
  void put(uint8_t index) {
    // The column is checked here, but the row is not: y_ changes only in the end-of-line case and
    // in move, and both lead back to the loop test in decode before another put.
    if (x_ < width_) indexes_[static_cast<size_t>(y_) * width_ + x_++] = index;
  }
  void repeat(int count, uint8_t index) {
    for (int i = 0; i < count; ++i) put(index);
  }
  // Moves right and up; false at the end of the file.
  bool move() {
    const int dx = std::getc(file_);
    const int dy = std::getc(file_);
    if (dy == EOF) return false;
    // Stopping at the width makes later puts do nothing until the column is reset. In a row of 10,
    // a move of 5 from column 8 gives 10, not 13.
    x_ = std::min<int64_t>(x_ + dx, width_);
    // This may pass the last row; the loop in decode then ends before anything is written.
    y_ += dy;
    return true;
  }
  // Copies count indexes; those beyond the row's end are read and dropped.
  // A run of odd length is followed by one padding byte. False at the end of the file.
  bool copy_literal(int count) {
    // Reading goes on past the row's end because the next code starts after the whole run.
    for (int i = 0; i < count; ++i) {
      const int index = std::getc(file_);
      if (index == EOF) return false;
      put(static_cast<uint8_t>(index));
    }
    // The padding byte is fetched for odd counts alone; an even run is followed directly by the
    // next code.
    return count % 2 == 0 || std::getc(file_) != EOF;
  }

  FILE *file_;
  // 64 bits, so that adding moves and multiplying row by width cannot overflow 32-bit arithmetic.
  int64_t width_, height_;
  int64_t x_ = 0, y_ = 0;
  std::vector<uint8_t> &indexes_;
};

// Bytes per stored row, rounded up to a multiple of 4. A width of 5 gives 15 rounded to 16 at 24
// bits, and 5 rounded to 8 at 8 bits. The width must not be negative, since the cast would make it
// huge.
size_t stride_of(int32_t width, uint32_t bits_per_pixel) {
  return (static_cast<size_t>(width) * (bits_per_pixel / 8) + 3) / 4 * 4;
}

// The stored row that holds image row y.
const uint8_t *stored_row(const std::vector<uint8_t> &rows, size_t stride, const tkw_image_comp &comp, int32_t y) {
  return rows.data() + static_cast<size_t>(comp.height - 1 - y) * stride;
}

void fill_rgb(tkw_image *image, const std::vector<uint8_t> &rows, size_t stride) {
  tkw_image_comp *comps = image->components;
  for (int32_t y = 0; y < comps[0].height; ++y) {
    const uint8_t *row = stored_row(rows, stride, comps[0], y);
    const size_t start = static_cast<size_t>(y) * comps[0].width;
    // Stored pixels run blue, green, red: component 0 takes byte 3x + 2 and component 2 takes byte
    // 3x.
    for (int32_t x = 0; x < comps[0].width; ++x)
      for (int32_t c = 0; c < 3; ++c) comps[c].samples[start + x] = row[3 * x + 2 - c];
  }
}

void fill_from_palette(tkw_image *image, const std::vector<uint8_t> &rows, size_t stride, const bmp_palette &palette) {
  tkw_image_comp *comps = image->components;
  // A one-component image uses the red plane alone, which suffices because a grey palette has
  // equal planes.
  const uint8_t *planes[3] = {palette.red, palette.green, palette.blue};
  for (int32_t y = 0; y < comps[0].height; ++y) {
    const uint8_t *row = stored_row(rows, stride, comps[0], y);
    const size_t start = static_cast<size_t>(y) * comps[0].width;
    for (int32_t x = 0; x < comps[0].width; ++x)
      for (int32_t c = 0; c < image->numcomps; ++c) comps[c].samples[start + x] = planes[c][row[x]];
  }
}

// The pixel rows as stored (run-length coded ones decoded); false after the message.
bool read_rows(FILE *file, const bmp_header &header, bmp_coding coding, const tkw_encoder_params &params,
               std::vector<uint8_t> &rows) {
  // The coded data can be far smaller than the picture, so the bytes left in the file are not
  // compared with the pixel count. The decoded rows are packed at width bytes each, without
  // padding.
  if (coding == bmp_coding::run_length) {
    if (!convert_allocate(rows, static_cast<size_t>(header.width) * header.height)) return false;
    run_length_decoder(file, header.width, header.height, rows).decode();
    return true;
  }
  // Describes the stored rows rather than the image: a 24-bit pixel counts as one component of 24
  // bits. The byte count derived from it must agree with stride_of, by which the fill functions
  // step through rows.
  const image_shape stored{header.width, header.height, 1, {static_cast<int32_t>(header.bits_per_pixel), 4, 0}};
  if (!convert_check_image("bmptoimage", stored, params, convert_bytes_left(file))) return false;
  return convert_read_bytes(file, static_cast<size_t>(convert_sample_bytes(stored)), rows);
}

// ---------------------------------------------------------------- writing

// What the writer writes: 24 bits from components 0 to 2, or 8 bits of component 0.
struct bmp_plan {
  std::vector<const tkw_image_comp *> comps;
  uint32_t bits_per_pixel;
  size_t stride;
  uint64_t data_offset, image_size;
};

// Images with fewer than three components, or whose first three differ in grid, are written as
// grey from component 0. An RGB image of 5 x 2 gets stride 16, data offset 54 and image size 32; a
// grey one gets 8, 1078 and 16. The plan points into the image, so it must not outlive it.
bmp_plan plan_of(const tkw_image *image) {
  const tkw_image_comp *c = image->components;
  bmp_plan plan;
  if (image->numcomps >= 3 && convert_same_grid(c[0], c[1]) && convert_same_grid(c[0], c[2]))
    plan.comps = {&c[0], &c[1], &c[2]};
  else
    plan.comps = {&c[0]};
  plan.bits_per_pixel = plan.comps.size() == 3 ? 24 : 8;
  plan.stride = stride_of(c[0].width, plan.bits_per_pixel);
  plan.data_offset = BMP_HEADER_SIZE + (plan.bits_per_pixel == 8 ? 4 * BMP_PALETTE_ENTRIES : 0);
  plan.image_size = static_cast<uint64_t>(plan.stride) * static_cast<uint64_t>(c[0].height);
  return plan;
}

// The order of the calls is the file layout. The casts to 32 bits lose nothing because imagetobmp
// has already refused larger totals.
void put_header(std::vector<uint8_t> &bytes, const bmp_plan &plan, const tkw_image_comp &first) {
  const uint32_t palette_entries = plan.bits_per_pixel == 8 ? BMP_PALETTE_ENTRIES : 0;
  bytes.push_back('B');
  bytes.push_back('M');
  convert_put_le32(bytes, static_cast<uint32_t>(plan.data_offset + plan.image_size));
  convert_put_le32(bytes, 0);
  convert_put_le32(bytes, static_cast<uint32_t>(plan.data_offset));
  convert_put_le32(bytes, BMP_INFO_SIZE);
  convert_put_le32(bytes, static_cast<uint32_t>(first.width));
  convert_put_le32(bytes, static_cast<uint32_t>(first.height));
  convert_put_le16(bytes, 1);
  convert_put_le16(bytes, plan.bits_per_pixel);
  convert_put_le32(bytes, 0);
  convert_put_le32(bytes, static_cast<uint32_t>(plan.image_size));
  convert_put_le32(bytes, BMP_PIXELS_PER_METRE);
  convert_put_le32(bytes, BMP_PIXELS_PER_METRE);
  convert_put_le32(bytes, palette_entries);
  convert_put_le32(bytes, palette_entries);
  // Entry i is the grey level i, for example 0x00808080 for 128, so put_rows can store a sample's
  // byte directly as its index.
  for (uint32_t i = 0; i < palette_entries; ++i) convert_put_le32(bytes, i | i << 8 | i << 16);
}

// A sample as a byte: offset when signed, rounded down to 8 bits by half a
// step upward when deeper, clamped to 0..255.
uint8_t byte_of(const tkw_image_comp &comp, int32_t sample) {
  int64_t value = convert_unsigned_sample(comp, sample);
  if (comp.precision > 8) {
    // The cap keeps the shift below the 64 bits of value, however large the precision.
    const int shift = std::min(comp.precision - 8, 40);
    // Adds the highest bit shifted out. At 12 bits, 1000 gives 62 + 1 = 63, while 4095 gives 255 +
    // 1 = 256, which the clamp below brings back to 255.
    value = (value >> shift) + ((value >> (shift - 1)) % 2);
  }
  return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
}

// Each pixel's components in file order (blue, green, red at 24 bits).
void put_rows(std::vector<uint8_t> &bytes, const bmp_plan &plan) {
  // Reversing the plan's list gives components 2, 1, 0, and leaves a single grey component as it
  // is.
  std::vector<const tkw_image_comp *> order(plan.comps.rbegin(), plan.comps.rend());
  const tkw_image_comp &first = *plan.comps[0];
  for (int32_t y = first.height - 1; y >= 0; --y) {
    const size_t row_start = bytes.size();
    const size_t start = static_cast<size_t>(y) * first.width;
    for (int32_t x = 0; x < first.width; ++x)
      for (const tkw_image_comp *comp : order) bytes.push_back(byte_of(*comp, comp->samples[start + x]));
    // Pads the row with zeros to the stride: 15 bytes of pixels become 16.
    bytes.resize(row_start + plan.stride, 0);
  }
}

}  // namespace

tkw_image *bmptoimage(const char *path, tkw_encoder_params *params) {
  if (path == nullptr || params == nullptr) return nullptr;
  file_handle file = convert_open_input(path, "Failed to open %s for reading !!\n");
  if (!file) return nullptr;
  bmp_header header{};
  if (!read_header(file.get(), header)) return nullptr;
  const bmp_coding coding = coding_of(header);
  if (coding == bmp_coding::unsupported) {
    std::fprintf(stderr, "Other system than 24 bits/pixels or 8 bits (no RLE coding) is not yet implemented [%d]\n",
                 static_cast<int32_t>(header.bits_per_pixel));
    return nullptr;
  }
  bmp_palette palette;
  // The palette is read from the current file position, so this has to come before the seek to the
  // pixel data.
  if (coding != bmp_coding::rgb24 && !read_palette(file.get(), header, palette)) return nullptr;
  const int32_t components = coding == bmp_coding::rgb24 || !palette.grey ? 3 : 1;
  // Comes before the rows are allocated, and is the size check that run-length coded files rely
  // on.
  if (!convert_check_size("bmptoimage", {header.width, header.height, components, {0, 1, 0}}, *params))
    return nullptr;
  std::vector<uint8_t> rows;
  if (std::fseek(file.get(), static_cast<long>(header.data_offset), SEEK_SET) != 0 ||
      !read_rows(file.get(), header, coding, *params, rows))
    return nullptr;

  tkw_image *image =
      convert_create_image(*params, components, convert_component_params(*params, header.width, header.height, 8, 0),
                           components == 3 ? TKW_COLOR_SPACE_SRGB : TKW_COLOR_SPACE_GRAY);
  if (image == nullptr) return nullptr;
  // The stride follows from how read_rows left the rows: padded for 24-bit and plain 8-bit data,
  // exactly the width for decoded runs.
  if (coding == bmp_coding::rgb24)
    fill_rgb(image, rows, stride_of(header.width, 24));
  else
    fill_from_palette(image, rows, coding == bmp_coding::indexed ? stride_of(header.width, 8) : header.width, palette);
  return image;
}

// Gives 0 on success and 1 on failure. The checks on the image come before the output is opened,
// so a refused image creates no file.
int imagetobmp(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr || image->numcomps < 1 || image->components == nullptr) return 1;
  const int32_t precision = image->components[0].precision;
  if (precision < 8) {
    std::fprintf(stderr, "Unsupported precision: %d\n", precision);
    return 1;
  }
  const bmp_plan plan = plan_of(image);
  for (const tkw_image_comp *comp : plan.comps) {
    if (comp->samples == nullptr || comp->width < 1 || comp->height < 1) {
      std::fprintf(stderr, "ERROR -> no samples to write in %s\n", path);
      return 1;
    }
  }
  // The header's file size field has 32 bits, and the sum is taken in 64 bits so that it cannot
  // wrap before this test.
  if (plan.data_offset + plan.image_size > UINT32_MAX) {
    std::fprintf(stderr, "ERROR -> image too large for a BMP file %s\n", path);
    return 1;
  }
  output_file file(path, "ERROR -> failed to open %s for writing\n");
  if (!file.is_open()) return 1;
  std::vector<uint8_t> bytes;
  put_header(bytes, plan, *plan.comps[0]);
  for (size_t k = 0; k < plan.comps.size(); ++k)
    if (plan.comps[k]->precision > 8)
      std::fprintf(stdout, "BMP CONVERSION: Truncating component %zu from %d bits to 8 bits\n", k,
                   plan.comps[k]->precision);
  put_rows(bytes, plan);
  // Both the write and the commit must succeed for the result to be 0.
  if (file.write(bytes.data(), bytes.size()) && file.commit()) return 0;
  std::fprintf(stderr, "ERROR -> failed to write %s\n", path);
  return 1;
}
