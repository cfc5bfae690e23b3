// PGX files: a one-line text header and the samples of one component. The
// reader makes a one-component grey image; the writer gives every component
// a file of its own.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"

namespace {

// The header fields: "PG", blanks, the byte order, a run of blanks and signs,
// the precision, blanks, the width, blanks, the height.
struct pgx_header {
  char order[2];
  bool is_signed;
  int64_t precision, width, height;
};

// Reads the header's pieces the way the format's scan pattern
// "PG%[ \t]%c%c%[ \t+-]%d%[ \t]%d%[ \t]%d" takes them. The runs are consumed
// whole without being stored, so no run length can overrun anything.
class header_scanner {
 public:
  explicit header_scanner(FILE *file) : file_(file) {}

  bool literal(char expected) {
    const int c = std::getc(file_);
    if (c == expected) return true;
    put_back(c);
    return false;
  }
  bool character(char &value) {
    const int c = std::getc(file_);
    value = static_cast<char>(c);
    return c != EOF;
  }
  // One or more characters of the set; minus_seen is set when one was '-'.
  bool run(const char *set, bool &minus_seen) {
    size_t length = 0;
    for (int c = std::getc(file_);; c = std::getc(file_), ++length) {
      if (c == EOF || c == '\0' || std::strchr(set, c) == nullptr) {
        put_back(c);
        return length > 0;
      }
      if (c == '-') minus_seen = true;
    }
  }
  bool run(const char *set) {
    bool ignored = false;
    return run(set, ignored);
  }
  // A decimal number after white space, with an optional sign; magnitudes
  // beyond 32 bits saturate, for the range checks to refuse.
  bool number(int64_t &value) {
    int c = std::getc(file_);
    while (c != EOF && std::isspace(c)) c = std::getc(file_);
    const bool negative = c == '-';
    if (c == '-' || c == '+') c = std::getc(file_);
    if (c == EOF || !std::isdigit(c)) {
      put_back(c);
      return false;
    }
    int64_t magnitude = 0;
    for (; c != EOF && std::isdigit(c); c = std::getc(file_))
      if (magnitude <= INT32_MAX) magnitude = magnitude * 10 + (c - '0');
    put_back(c);
    value = negative ? -magnitude : magnitude;
    return true;
  }

 private:
  void put_back(int c) {
    if (c != EOF) std::ungetc(c, file_);
  }
  FILE *file_;
};

bool scan_header(FILE *file, pgx_header &header) {
  header_scanner scan(file);
  bool minus_seen = false;
  const bool scanned = scan.literal('P') && scan.literal('G') && scan.run(" \t") && scan.character(header.order[0]) &&
                       scan.character(header.order[1]) && scan.run(" \t+-", minus_seen) &&
                       scan.number(header.precision) && scan.run(" \t") && scan.number(header.width) &&
                       scan.run(" \t") && scan.number(header.height);
  header.is_signed = minus_seen;
  return scanned;
}

// 1 for most significant byte first, 0 for least significant first, -1 for neither.
int byte_order(const pgx_header &header) {
  if (header.order[0] == 'M' && header.order[1] == 'L') return 1;
  if (header.order[0] == 'L' && header.order[1] == 'M') return 0;
  return -1;
}

// Reads the header and checks it; false after the message.
bool read_header(FILE *file, pgx_header &header, int &big_endian) {
  if (!scan_header(file, header)) {
    std::fprintf(stderr, "ERROR: Failed to read the right number of element from the fscanf() function!\n");
    return false;
  }
  std::getc(file);  // the character that ends the header line
  big_endian = byte_order(header);
  if (big_endian < 0) {
    std::fprintf(stderr, "Bad pgx header, please check input file\n");
    return false;
  }
  if (header.precision < 1 || header.precision > 32) {
    std::fprintf(stderr, "Bad pgx header, precision %lld is not 1 to 32\n", static_cast<long long>(header.precision));
    return false;
  }
  return true;
}

int32_t sample_bits(int64_t precision) { return precision <= 8 ? 8 : (precision <= 16 ? 16 : 32); }

// One sample as read, before samples below 8 bits are reduced to their low 8 bits.
int32_t read_sample(FILE *file, const pgx_header &header, int big_endian) {
  const int32_t precision = static_cast<int32_t>(header.precision);
  if (precision < 8) {
    const int32_t value = pgx_read_byte(file) + (header.is_signed ? 1 << (precision - 1) : 0);
    const int32_t shift = 2 * precision - 8;
    return value * (1 << (8 - precision)) + (shift >= 0 ? value >> shift : 0);
  }
  if (precision == 8) {
    const uint8_t byte = pgx_read_byte(file);
    return header.is_signed ? static_cast<int8_t>(byte) : byte;
  }
  if (precision <= 16) {
    const uint32_t value = pgx_read_u16(file, big_endian);
    return header.is_signed ? static_cast<int16_t>(value) : static_cast<int32_t>(value);
  }
  return static_cast<int32_t>(pgx_read_u32(file, big_endian));
}

// Fills the plane; gives the largest value read.
int32_t read_samples(FILE *file, const pgx_header &header, int big_endian, tkw_image_comp &comp) {
  const size_t count = static_cast<size_t>(comp.width) * comp.height;
  const bool widened = header.precision < 8;
  int32_t largest = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t value = read_sample(file, header, big_endian);
    if (value > largest) largest = value;
    comp.samples[i] = widened ? (value & 0xFF) : value;
  }
  return largest;
}

// ---------------------------------------------------------------- writing

constexpr size_t PGX_EXTENSION_LENGTH = 4;  // ".pgx"

// "out.pgx" gives "out_<k>.pgx".
std::string component_path(const std::string &path, int32_t k) {
  return path.substr(0, path.size() - PGX_EXTENSION_LENGTH) + "_" + std::to_string(k) + ".pgx";
}

int32_t bytes_per_sample(int32_t precision) { return precision <= 8 ? 1 : (precision <= 16 ? 2 : 4); }

bool write_component(const tkw_image_comp &comp, const std::string &name) {
  output_file file(name, "ERROR -> failed to open %s for writing\n");
  if (!file.is_open()) return false;
  char header[80];
  const int header_length = std::snprintf(header, sizeof(header), "PG ML %c %d %d %d\n", comp.is_signed ? '-' : '+',
                                          comp.precision, comp.width, comp.height);
  std::vector<uint8_t> bytes(header, header + header_length);
  const size_t count = static_cast<size_t>(comp.width) * comp.height;
  const int32_t width = bytes_per_sample(comp.precision);
  bytes.reserve(bytes.size() + count * width);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bits = static_cast<uint32_t>(comp.samples[i]);
    for (int32_t b = width - 1; b >= 0; --b) bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
  }
  if (file.write(bytes.data(), bytes.size()) && file.commit()) return true;
  std::fprintf(stderr, "failed to write 1 byte for %s\n", name.c_str());
  return false;
}

// Reads count bytes into one value, most or least significant first; a
// short read prints the message and gives 0.
uint32_t read_value(FILE *file, int count, int big_endian) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    const int c = std::getc(file);
    if (c == EOF) {
      std::fprintf(stderr, "\nError: fread return a number of element different from the expected.\n");
      return 0;
    }
    value = big_endian ? value << 8 | static_cast<uint32_t>(c) : value | static_cast<uint32_t>(c) << (8 * i);
  }
  return value;
}

}  // namespace

uint8_t pgx_read_byte(FILE *file) { return static_cast<uint8_t>(read_value(file, 1, 1)); }
uint32_t pgx_read_u16(FILE *file, int big_endian) { return read_value(file, 2, big_endian); }
uint32_t pgx_read_u32(FILE *file, int big_endian) { return read_value(file, 4, big_endian); }

int pgx_floor_log2(int32_t n) {
  int halvings = 0;
  for (; n > 1; n >>= 1) ++halvings;
  return halvings;
}

tkw_image *pgxtoimage(const char *path, tkw_encoder_params *params) {
  if (path == nullptr || params == nullptr) return nullptr;
  file_handle file = convert_open_input(path, "Failed to open %s for reading !\n");
  if (!file) return nullptr;
  pgx_header header{};
  int big_endian = 0;
  if (!read_header(file.get(), header, big_endian)) return nullptr;
  const image_shape shape{header.width, header.height, 1, {sample_bits(header.precision), 1, 0}};
  if (!convert_check_image("pgxtoimage", shape, *params, convert_bytes_left(file.get()))) return nullptr;

  // Samples below 8 bits are widened to unsigned 8-bit ones.
  const bool widened = header.precision < 8;
  tkw_image_comp_params comp = convert_component_params(
      *params, static_cast<int32_t>(header.width), static_cast<int32_t>(header.height),
      widened ? 8 : static_cast<int32_t>(header.precision), !widened && header.is_signed ? 1 : 0);
  comp.x0 = params->image_origin_x;
  comp.y0 = params->image_origin_y;
  tkw_image *image = convert_create_image(*params, 1, comp, TKW_COLOR_SPACE_GRAY);
  if (image == nullptr) return nullptr;
  const int32_t largest = read_samples(file.get(), header, big_endian, image->components[0]);
  image->components[0].bits_per_pixel = pgx_floor_log2(largest) + 1;
  return image;
}

int imagetopgx(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr) return 1;
  const std::string output_path(path);
  for (int32_t k = 0; k < image->numcomps; ++k) {
    if (output_path.size() < PGX_EXTENSION_LENGTH || output_path[output_path.size() - PGX_EXTENSION_LENGTH] != '.') {
      std::fprintf(stderr, "ERROR -> Impossible happen.");
      return 1;
    }
    if (!write_component(image->components[k], component_path(output_path, k))) return 1;
  }
  return 0;
}
