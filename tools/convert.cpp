// What every image reader and writer shares: the size guard, the component
// and area set-up of the readers, and the writers' output files.
#include "convert.h"

#include <sys/stat.h>

#include <new>

namespace {

// The order of the tests keeps the arithmetic in range. Each side is held to 2^28 first, so width
// x height stays within 2^56, and the limit is divided by the component count rather than the
// product multiplied by it. With 3 components the limit is 89478485 pixels: 9459 x 9459 passes,
// 9460 x 9460 does not.
bool size_acceptable(const image_shape &shape, const tkw_encoder_params &params) {
  if (shape.width < 1 || shape.height < 1 || shape.components < 1) return false;
  if (shape.width > CONVERT_MAX_SAMPLES || shape.height > CONVERT_MAX_SAMPLES) return false;
  if (shape.width * shape.height > CONVERT_MAX_SAMPLES / shape.components) return false;
  // A subsampling of at least 1 is also what convert_area_end needs, since it divides by it.
  return params.subsampling_x >= 1 && params.subsampling_y >= 1 && params.image_origin_x >= 0 &&
         params.image_origin_y >= 0;
}

// The image area, from the origin of -d over the samples spaced by -s, ends
// inside the reference grid's 31 bits.
bool area_fits_grid(const image_shape &shape, const tkw_encoder_params &params) {
  return convert_area_end(params.image_origin_x, shape.width, params.subsampling_x) <= INT32_MAX &&
         convert_area_end(params.image_origin_y, shape.height, params.subsampling_y) <= INT32_MAX;
}

}  // namespace

int64_t convert_area_end(int64_t origin, int64_t count, int64_t step) {
  // The first term is the origin divided by the step, rounded up. Origin 3, count 4 and step 2
  // give (2 + 4 - 1) x 2 + 1 = 11, and between 3 and 11 lie the samples at 4, 6, 8 and 10.
  return ((origin + step - 1) / step + count - 1) * step + 1;
}

int64_t convert_sample_bytes(const image_shape &shape) {
  const sample_layout &layout = shape.layout;
  // An alignment of 0 is taken as 1, which keeps the division below defined.
  const int64_t alignment = layout.row_alignment > 1 ? layout.row_alignment : 1;
  const int64_t row_bits = shape.width * shape.components * layout.bits_per_sample;
  // Bits are rounded up to whole bytes, then bytes to the alignment: 5 pixels of 3 components at 8
  // bits take 15 bytes, or 16 with an alignment of 4.
  const int64_t row_bytes = ((row_bits + 7) / 8 + alignment - 1) / alignment * alignment;
  const int64_t total = row_bytes * shape.height - layout.last_sample_slack;
  // Samples of unknown size (0 bits) need 0 bytes, and the slack must not turn that into a
  // negative number.
  return total > 0 ? total : 0;
}

bool convert_check_size(const char *reader, const image_shape &shape, const tkw_encoder_params &params) {
  // This test must come first, because the area test divides by the subsampling. A negative origin
  // or a subsampling below 1 is refused here too, with the size message.
  if (!size_acceptable(shape, params)) {
    std::fprintf(stderr, "%s:image of %lld x %lld pixels with %lld components refused\n", reader,
                 static_cast<long long>(shape.width), static_cast<long long>(shape.height),
                 static_cast<long long>(shape.components));
    return false;
  }
  if (!area_fits_grid(shape, params)) {
    std::fprintf(stderr,
                 "%s:image of %lld x %lld pixels from origin %d,%d with subsampling %d,%d ends beyond %d on the "
                 "reference grid (options -d and -s)\n",
                 reader, static_cast<long long>(shape.width), static_cast<long long>(shape.height),
                 params.image_origin_x, params.image_origin_y, params.subsampling_x, params.subsampling_y, INT32_MAX);
    return false;
  }
  return true;
}

bool convert_check_image(const char *reader, const image_shape &shape, const tkw_encoder_params &params,
                         int64_t bytes_present) {
  // The byte count below multiplies without an overflow check of its own and relies on the limits
  // tested here. Bytes beyond the needed ones are accepted.
  if (!convert_check_size(reader, shape, params)) return false;
  const int64_t needed = convert_sample_bytes(shape);
  if (bytes_present < needed) {
    std::fprintf(stderr, "%s:file holds %lld bytes of samples, its header claims %lld\n", reader,
                 static_cast<long long>(bytes_present), static_cast<long long>(needed));
    return false;
  }
  return true;
}

int64_t convert_bytes_left(FILE *file) {
  const long position = std::ftell(file);
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  // The position is put back so that the caller can go on reading where it was. A stream that
  // cannot seek gives 0, which convert_check_image then treats as a file without samples.
  if (std::fseek(file, position, SEEK_SET) != 0 || end < position) return 0;
  return end - position;
}

tkw_image_comp_params convert_component_params(const tkw_encoder_params &params, int32_t width, int32_t height,
                                               int32_t precision, int32_t is_signed) {
  // The empty braces zero the fields not set below, the component's origin among them.
  tkw_image_comp_params comp{};
  comp.subsampling_x = params.subsampling_x;
  comp.subsampling_y = params.subsampling_y;
  comp.width = width;
  comp.height = height;
  comp.precision = precision;
  comp.bits_per_pixel = precision;
  comp.is_signed = is_signed;
  return comp;
}

void convert_set_image_area(tkw_image *image, const tkw_encoder_params &params, int32_t width, int32_t height) {
  image->x0 = params.image_origin_x;
  image->y0 = params.image_origin_y;
  // The casts keep the value only for a size that convert_check_size has accepted with the same
  // parameters.
  image->x1 = static_cast<int32_t>(convert_area_end(params.image_origin_x, width, params.subsampling_x));
  image->y1 = static_cast<int32_t>(convert_area_end(params.image_origin_y, height, params.subsampling_y));
}

tkw_image *convert_create_image(const tkw_encoder_params &params, int32_t numcomps, const tkw_image_comp_params &comp,
                                tkw_color_space color_space) {
  const std::vector<tkw_image_comp_params> comps(static_cast<size_t>(numcomps), comp);
  tkw_image *image = tkw_create_image(numcomps, comps.data(), color_space);
  if (image != nullptr) convert_set_image_area(image, params, comp.width, comp.height);
  return image;
}

// Catches the exception of a failed allocation, so that readers can handle it as an ordinary false
// result.
bool convert_allocate(std::vector<uint8_t> &bytes, size_t count) {
  try {
    bytes.resize(count);
    return true;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "Unable to allocate memory for the file's samples.\n");
    return false;
  }
}

bool convert_read_bytes(FILE *file, size_t count, std::vector<uint8_t> &bytes) {
  if (!convert_allocate(bytes, count)) return false;
  // After a short read the buffer keeps its full size, so its length does not tell how much was
  // read.
  if (std::fread(bytes.data(), 1, count, file) == count) return true;
  std::fprintf(stderr, "\nError: fread return a number of element different from the expected.\n");
  return false;
}

void convert_put_le16(std::vector<uint8_t> &bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// The low half goes first: 0x12345678 is appended as 78 56 34 12.
void convert_put_le32(std::vector<uint8_t> &bytes, uint32_t value) {
  convert_put_le16(bytes, value & 0xFFFF);
  convert_put_le16(bytes, value >> 16);
}

int32_t convert_unsigned_sample(const tkw_image_comp &comp, int32_t sample) {
  // Precisions outside 1 to 31 pass the sample through unchanged, which keeps the shift count
  // below valid. For 8 bits, -128 becomes 0 and 127 becomes 255.
  if (!comp.is_signed || comp.precision < 1 || comp.precision > 31) return sample;
  return static_cast<int32_t>(static_cast<int64_t>(sample) + (int64_t(1) << (comp.precision - 1)));
}

uint32_t convert_widened_sample(const tkw_image_comp &comp, int32_t sample, int32_t precision, int32_t depth) {
  const int64_t top = (int64_t(1) << precision) - 1;
  int64_t value = convert_unsigned_sample(comp, sample);
  // Samples may lie outside their precision, so they are clamped before the shift can carry them
  // past the depth.
  value = value < 0 ? 0 : (value > top ? top : value);
  // A smaller depth does not narrow the value: 4095 at precision 12 stays 4095 for depth 8.
  if (depth <= precision) return static_cast<uint32_t>(value);
  const int32_t back = 2 * precision - depth;
  // Repeating the top bits in the low ones maps full scale to full scale: 31 at precision 5
  // becomes 248 + 7 = 255 at depth 8.
  return static_cast<uint32_t>((value << (depth - precision)) + (back >= 0 ? value >> back : 0));
}

// Signedness is not compared, so a signed and an unsigned component can match.
bool convert_same_grid(const tkw_image_comp &a, const tkw_image_comp &b) {
  return a.width == b.width && a.height == b.height && a.subsampling_x == b.subsampling_x &&
         a.subsampling_y == b.subsampling_y && a.precision == b.precision;
}

namespace {

bool same_size(const tkw_image_comp &a, const tkw_image_comp &b) { return a.width == b.width && a.height == b.height; }

bool has_samples(const tkw_image_comp &comp) { return comp.samples != nullptr && comp.width > 0 && comp.height > 0; }

// Expects at least one component, which convert_channel_count has checked. Three or more
// components whose first three differ fall through to the last line and give 0.
int32_t channel_count(const tkw_image *image, bool alpha_among_more) {
  const tkw_image_comp *c = image->components;
  const int32_t n = image->numcomps;
  if (n >= 3 && convert_same_grid(c[0], c[1]) && convert_same_grid(c[0], c[2])) {
    const bool alpha = n == 4 || (n > 4 && alpha_among_more);
    if (!alpha) return 3;
    // Alpha has to match in size only; its precision and subsampling may differ.
    return same_size(c[0], c[3]) ? 4 : 0;
  }
  if (n == 1) return 1;
  return n == 2 && convert_same_grid(c[0], c[1]) ? 2 : 0;
}

}  // namespace

int32_t convert_channel_count(const tkw_image *image, bool alpha_among_more) {
  if (image == nullptr || image->components == nullptr || image->numcomps < 1) return 0;
  const int32_t count = channel_count(image, alpha_among_more);
  // Only the counted components need samples; further ones are not looked at.
  for (int32_t k = 0; k < count; ++k)
    if (!has_samples(image->components[k])) return 0;
  return count;
}

void convert_remove_output(const char *path) {
  struct stat status {};
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) std::remove(path);
}

file_handle convert_open_input(const char *path, const char *open_failure) {
  file_handle file(std::fopen(path, "rb"));
  if (!file) std::fprintf(stderr, open_failure, path);
  return file;
}

output_file::output_file(const std::string &path, const char *open_failure)
    : path_(path), file_(std::fopen(path.c_str(), "wb")) {
  // A failed open leaves the object usable: is_open, write and commit all report false.
  if (file_ == nullptr && open_failure != nullptr) std::fprintf(stderr, open_failure, path.c_str());
}

output_file::~output_file() {
  // After commit, successful or not, file_ is null and nothing is left to do here.
  if (file_ != nullptr) discard();
}

bool output_file::write(const void *data, size_t size) {
  return file_ != nullptr && std::fwrite(data, 1, size, file_) == size;
}

bool output_file::commit() {
  if (file_ == nullptr) return false;
  // The stream's error flag also reveals an earlier failed write whose result the caller ignored,
  // and flushing brings out errors of data still buffered.
  const bool written = std::ferror(file_) == 0 && std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  // Cleared before discard, which would otherwise close the stream a second time.
  file_ = nullptr;
  if (written && closed) return true;
  discard();
  return false;
}

void output_file::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  convert_remove_output(path_.c_str());
}
