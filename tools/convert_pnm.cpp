// PBM, PGM, PPM (P1 to P6) and PAM (P7) files: the reader of all seven forms
// and the writer of P5, P6 and P7.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "convert.h"

namespace {

// ---------------------------------------------------------------- header

constexpr int HEADER_LINE_SIZE = 250;
constexpr int PNM_MAX_MAXVAL = 65535;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

enum class header_step { more, complete, failed };

// P1 to P6: the size line, then (except for the bitmaps) the maxval line.
header_step read_pnm_line(char *line, pnm_header_info *info, bool &size_read) {
  if (!size_read) {
    char *after = pnm_read_int(line, &info->width);
    if (after != nullptr) pnm_read_int(after, &info->height);
    size_read = true;
    return info->format == 1 || info->format == 4 ? header_step::complete : header_step::more;
  }
  pnm_read_int(line, &info->maxval);
  return info->maxval > PNM_MAX_MAXVAL ? header_step::failed : header_step::complete;
}

// A number or word must be followed by something, at least the line feed.
bool ends_text(const char *position) { return position == nullptr || *position == '\0'; }

void set_tuple_type(pnm_header_info *info, const char *word, bool &known) {
  struct tuple_type {
    const char *name;
    uint8_t pnm_header_info::*flag;
  };
  static constexpr tuple_type TYPES[] = {{"RGB", &pnm_header_info::rgb},
                                         {"RGB_ALPHA", &pnm_header_info::rgb_alpha},
                                         {"GRAYSCALE", &pnm_header_info::gray},
                                         {"GRAYSCALE_ALPHA", &pnm_header_info::gray_alpha},
                                         {"BLACKANDWHITE", &pnm_header_info::bw}};
  for (const tuple_type &type : TYPES)
    if (std::strcmp(word, type.name) == 0) {
      info->*type.flag = 1;
      known = true;
      return;
    }
  known = false;
}

int32_t *pam_number_field(pnm_header_info *info, const char *keyword) {
  if (std::strcmp(keyword, "WIDTH") == 0) return &info->width;
  if (std::strcmp(keyword, "HEIGHT") == 0) return &info->height;
  if (std::strcmp(keyword, "DEPTH") == 0) return &info->depth;
  if (std::strcmp(keyword, "MAXVAL") == 0) return &info->maxval;
  return nullptr;
}

header_step read_pam_line(char *line, pnm_header_info *info, bool &end_seen) {
  char keyword[256];
  char *after = pnm_read_word(line, keyword);
  if (ends_text(after)) return header_step::failed;
  if (std::strcmp(keyword, "ENDHDR") == 0) {
    end_seen = true;
    return header_step::complete;
  }
  if (int32_t *field = pam_number_field(info, keyword)) {
    return ends_text(pnm_read_int(after, field)) ? header_step::failed : header_step::more;
  }
  if (std::strcmp(keyword, "TUPLTYPE") != 0) {
    std::fprintf(stderr, "read_pnm_header:unknown P7 idf %s\n", keyword);
    return header_step::failed;
  }
  char type[256];
  if (ends_text(pnm_read_word(after, type))) return header_step::failed;
  bool known = false;
  set_tuple_type(info, type, known);
  if (known) return header_step::more;
  std::fprintf(stderr, "read_pnm_header:unknown P7 TUPLTYPE %s\n", type);
  return header_step::failed;
}

// Reads the magic line; false after printing why it is not a PNM file.
bool read_magic(FILE *file, pnm_header_info *info) {
  char line[HEADER_LINE_SIZE];
  if (std::fgets(line, HEADER_LINE_SIZE, file) == nullptr) {
    std::fprintf(stderr, "\nWARNING: fgets return a NULL value");
    return false;
  }
  if (line[0] != 'P') {
    std::fprintf(stderr, "read_pnm_header:PNM:magic P missing\n");
    return false;
  }
  long format = std::strtol(line + 1, nullptr, 10);
  if (format < 1 || format > 7) {
    if (format < INT_MIN) format = INT_MIN;
    if (format > INT_MAX) format = INT_MAX;
    std::fprintf(stderr, "read_pnm_header:magic format %d invalid\n", static_cast<int>(format));
    return false;
  }
  info->format = static_cast<int32_t>(format);
  return true;
}

bool header_values_valid(const pnm_header_info *info, bool end_seen) {
  if (info->format != 1 && info->format != 4 && (info->maxval < 1 || info->maxval > PNM_MAX_MAXVAL)) return false;
  if (info->width < 1 || info->height < 1) return false;
  if (info->format != 7) return true;
  if (!end_seen) {
    std::fprintf(stderr, "read_pnm_header:P7 without ENDHDR\n");
    return false;
  }
  if (info->depth < 1 || info->depth > 4) return false;
  return info->rgb || info->rgb_alpha || info->gray || info->gray_alpha || info->bw;
}

// ---------------------------------------------------------------- samples

// How one form's samples are read.
enum class sample_coding { ascii_bitmap, ascii_numbers, packed_bits, binary };

struct pnm_form {
  int32_t components;
  tkw_color_space color_space;
  sample_coding coding;
  sample_layout layout;
  int32_t precision;
  bool black_and_white;  // P7 whose only tuple type is BLACKANDWHITE
};

pnm_form form_of(const pnm_header_info &info) {
  const int32_t maxval_bits = pnm_bits_for_maxval(info.maxval);
  const int32_t precision = maxval_bits > 8 ? maxval_bits : 8;
  const sample_layout text_numbers{16, 1, 1};  // a digit and a separator, except after the last
  const sample_layout binary{precision > 8 ? 16 : 8, 1, 0};
  switch (info.format) {
    case 1: return {1, TKW_COLOR_SPACE_GRAY, sample_coding::ascii_bitmap, {8, 1, 0}, 8, false};
    case 2: return {1, TKW_COLOR_SPACE_GRAY, sample_coding::ascii_numbers, text_numbers, precision, false};
    case 3: return {3, TKW_COLOR_SPACE_SRGB, sample_coding::ascii_numbers, text_numbers, precision, false};
    case 4: return {1, TKW_COLOR_SPACE_GRAY, sample_coding::packed_bits, {1, 1, 0}, 8, false};
    case 5: return {1, TKW_COLOR_SPACE_GRAY, sample_coding::binary, binary, precision, false};
    case 6: return {3, TKW_COLOR_SPACE_SRGB, sample_coding::binary, binary, precision, false};
    default: {
      const bool only_bw = info.bw && !(info.gray || info.gray_alpha || info.rgb || info.rgb_alpha);
      const tkw_color_space space = info.depth < 3 ? TKW_COLOR_SPACE_GRAY : TKW_COLOR_SPACE_SRGB;
      return {info.depth, space, sample_coding::binary, binary, precision, only_bw};
    }
  }
}

// The text samples of the file, read in pieces so that the file is never
// held whole beside the planes; reads never leave the piece at hand.
class text_source {
 public:
  explicit text_source(FILE *file) : file_(file), piece_(kPieceBytes) {}

  bool skip_blanks() {
    while (has_byte() && is_blank(static_cast<char>(piece_[position_]))) ++position_;
    return has_byte();
  }
  // One unsigned decimal number after blanks, saturated at limit.
  bool read_number(uint32_t limit, uint32_t &value) {
    if (!skip_blanks() || !is_digit(static_cast<char>(piece_[position_]))) return false;
    uint64_t number = 0;
    for (; has_byte() && is_digit(static_cast<char>(piece_[position_])); ++position_) {
      number = number * 10 + (piece_[position_] - '0');
      if (number > limit) number = limit;
    }
    value = static_cast<uint32_t>(number);
    return true;
  }
  // One digit after blanks.
  bool read_digit(uint8_t &digit) {
    if (!skip_blanks() || !is_digit(static_cast<char>(piece_[position_]))) return false;
    digit = piece_[position_++];
    return true;
  }

 private:
  static constexpr size_t kPieceBytes = 65536;
  // Whether a byte is at hand, reading the next piece when the last is used up.
  bool has_byte() {
    if (position_ < size_) return true;
    size_ = std::fread(piece_.data(), 1, piece_.size(), file_);
    position_ = 0;
    return size_ > 0;
  }
  FILE *file_;
  std::vector<uint8_t> piece_;
  size_t size_ = 0, position_ = 0;
};

void warn_missing_number() {
  std::fprintf(stderr, "\nWARNING: fscanf return a number of element different from the expected.\n");
}

// P2 and P3: samples clamped to maxval; with a maxval up to 255 they are
// scaled to 0..255, above it they keep the file's precision.
bool fill_ascii_numbers(tkw_image *image, text_source &text, uint32_t maxval) {
  const int32_t pixels = image->components[0].width * image->components[0].height;
  for (int32_t i = 0; i < pixels; ++i)
    for (int32_t c = 0; c < image->numcomps; ++c) {
      uint32_t value = 0;
      if (!text.read_number(maxval, value)) {
        warn_missing_number();
        return false;
      }
      image->components[c].samples[i] = static_cast<int32_t>(maxval <= 255 ? value * 255 / maxval : value);
    }
  return true;
}

// P1: one digit per pixel, blanks between them optional; 0 is white.
bool fill_ascii_bitmap(tkw_image *image, text_source &text) {
  tkw_image_comp &comp = image->components[0];
  for (int32_t i = 0; i < comp.width * comp.height; ++i) {
    uint8_t digit = 0;
    if (!text.read_digit(digit)) {
      warn_missing_number();
      return false;
    }
    comp.samples[i] = digit == '0' ? 255 : 0;
  }
  return true;
}

// P4: one bit per pixel, most significant first; 1 is black.
void convert_packed_row(const uint8_t *row, int32_t width, int32_t *samples) {
  for (int32_t x = 0; x < width; ++x) samples[x] = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
}

// P5, P6 and P7: one or two bytes (most significant first) per sample,
// clamped to maxval. A PAM bitmap stores 0 for black and 1 for white.
// Component by component, so that the loop holds no per-sample choice of component.
// Three one-byte samples a pixel, the common PPM, in one loop over the
// pixels that the compiler vectorises; compiled for the baseline processor
// and for AVX2, the widest the processor runs chosen when first called.
__attribute__((target_clones("avx2", "default"))) void convert_rgb8_row(const uint8_t *row, int32_t width,
                                                                         int32_t maxval, int32_t *r, int32_t *g,
                                                                         int32_t *b) {
  for (int32_t x = 0; x < width; ++x) {
    r[x] = std::min<int32_t>(row[3 * x], maxval);
    g[x] = std::min<int32_t>(row[3 * x + 1], maxval);
    b[x] = std::min<int32_t>(row[3 * x + 2], maxval);
  }
}

void convert_binary_row(const uint8_t *row, tkw_image *image, size_t offset, const pnm_form &form, int32_t maxval) {
  const int32_t width = image->components[0].width;
  const size_t sample_bytes = form.precision > 8 ? 2 : 1;
  if (image->numcomps == 3 && sample_bytes == 1 && !form.black_and_white) {
    const tkw_image_comp *c = image->components;
    convert_rgb8_row(row, width, maxval, c[0].samples + offset, c[1].samples + offset, c[2].samples + offset);
    return;
  }
  const size_t stride = static_cast<size_t>(image->numcomps) * sample_bytes;
  for (int32_t c = 0; c < image->numcomps; ++c) {
    const uint8_t *at = row + static_cast<size_t>(c) * sample_bytes;
    int32_t *samples = image->components[c].samples + offset;
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t *byte = at + x * stride;
      const int32_t value = sample_bytes == 2 ? (byte[0] << 8) | byte[1] : byte[0];
      if (form.black_and_white) {
        samples[x] = (value & 1) ? 255 : 0;
      } else {
        samples[x] = value > maxval ? maxval : value;
      }
    }
  }
}

// Rows of the binary forms are read a band at a time (at least one row, at
// most about kBandBytes), so that the peak is the planes and one band; the
// rows of a band are converted side by side on the threads.
constexpr size_t kBandBytes = size_t{1} << 20;

bool fill_binary_rows(FILE *file, tkw_image *image, const pnm_form &form, const pnm_header_info &info,
                      size_t row_bytes) {
  const int32_t width = image->components[0].width, height = image->components[0].height;
  const int32_t band_rows = static_cast<int32_t>(std::clamp<size_t>(kBandBytes / row_bytes, 1, height));
  std::vector<uint8_t> band;
  if (!convert_allocate(band, row_bytes * band_rows)) return false;
  for (int32_t first = 0; first < height; first += band_rows) {
    const int32_t rows = std::min(band_rows, height - first);
    if (std::fread(band.data(), 1, row_bytes * rows, file) != row_bytes * rows) {
      std::fprintf(stderr, "\nError: fread return a number of element different from the expected.\n");
      return false;
    }
    tbb::parallel_for(0, rows, [&](int32_t k) {
      const uint8_t *row = band.data() + row_bytes * k;
      const size_t offset = static_cast<size_t>(first + k) * width;
      if (form.coding == sample_coding::packed_bits) {
        convert_packed_row(row, width, image->components[0].samples + offset);
      } else {
        convert_binary_row(row, image, offset, form, info.maxval);
      }
    });
  }
  return true;
}

bool fill_samples(FILE *file, tkw_image *image, const pnm_form &form, const pnm_header_info &info,
                  size_t row_bytes) {
  text_source text(file);
  switch (form.coding) {
    case sample_coding::ascii_bitmap: return fill_ascii_bitmap(image, text);
    case sample_coding::ascii_numbers: return fill_ascii_numbers(image, text, static_cast<uint32_t>(info.maxval));
    case sample_coding::packed_bits:
    case sample_coding::binary: return fill_binary_rows(file, image, form, info, row_bytes);
  }
  return false;
}

// ---------------------------------------------------------------- writing

enum class pnm_output { p5_first_component, p5_each_component, p6, p7_gray_alpha, p7_rgb_alpha };

// An alpha component is only interleaved with the others when it has their
// size and precision; otherwise every component gets a file of its own.
pnm_output choose_output(const tkw_image *image, const std::string &path) {
  const tkw_image_comp *comps = image->components;
  const size_t length = path.size();
  if (length >= 2 && (path[length - 2] == 'g' || path[length - 2] == 'G')) return pnm_output::p5_first_component;
  if (image->numcomps == 2)
    return convert_same_grid(comps[0], comps[1]) ? pnm_output::p7_gray_alpha : pnm_output::p5_each_component;
  if (image->numcomps >= 3 && convert_same_grid(comps[0], comps[1]) && convert_same_grid(comps[0], comps[2])) {
    if (image->numcomps != 4) return pnm_output::p6;
    return convert_same_grid(comps[0], comps[3]) ? pnm_output::p7_rgb_alpha : pnm_output::p5_each_component;
  }
  return pnm_output::p5_each_component;
}

std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

int32_t maxval_of(const tkw_image_comp &comp) { return (1 << comp.precision) - 1; }

// Stores samples [first, first + count) of the component, made unsigned, at
// out + i x stride for the i-th of them: one byte each, or two with the most
// significant first. One pass per component, so that the loop holds no
// per-sample call.
// The writer's common case, three components of one byte each, in one loop
// over the pixels that the compiler vectorises (compiled as convert_rgb8_row is).
__attribute__((target_clones("avx2", "default"))) void interleave_rgb8(const int32_t *r, const int32_t *g,
                                                                        const int32_t *b, const int32_t offset[3],
                                                                        size_t count, uint8_t *out) {
  for (size_t i = 0; i < count; ++i) {
    out[3 * i] = static_cast<uint8_t>(static_cast<uint32_t>(r[i]) + static_cast<uint32_t>(offset[0]));
    out[3 * i + 1] = static_cast<uint8_t>(static_cast<uint32_t>(g[i]) + static_cast<uint32_t>(offset[1]));
    out[3 * i + 2] = static_cast<uint8_t>(static_cast<uint32_t>(b[i]) + static_cast<uint32_t>(offset[2]));
  }
}

void interleave_component(const tkw_image_comp &comp, size_t first, size_t count, size_t sample_bytes, size_t stride,
                          uint8_t *out) {
  const int32_t *samples = comp.samples + first;
  const int64_t offset = convert_unsigned_sample(comp, 0);
  if (sample_bytes == 1) {
    for (size_t i = 0; i < count; ++i) out[i * stride] = static_cast<uint8_t>(samples[i] + offset);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<int32_t>(samples[i] + offset);
    out[i * stride] = static_cast<uint8_t>(value >> 8);
    out[i * stride + 1] = static_cast<uint8_t>(value);
  }
}

// The header followed by every pixel's samples of the given components, one
// byte each up to 8 bits of precision (of the first component), else two.
// The samples are written a band of rows at a time (at most about
// kBandBytes), the band's rows interleaved side by side on the threads.
bool write_pnm_file(const std::string &path, const std::string &header,
                    const std::vector<const tkw_image_comp *> &comps) {
  output_file file(path, "ERROR -> failed to open %s for writing\n");
  if (!file.is_open()) return false;
  const size_t width = static_cast<size_t>(comps[0]->width), height = static_cast<size_t>(comps[0]->height);
  const size_t sample_bytes = comps[0]->precision > 8 ? 2 : 1;
  const size_t pixel_bytes = comps.size() * sample_bytes, row_bytes = width * pixel_bytes;
  const size_t band_rows = std::clamp<size_t>(kBandBytes / row_bytes, 1, height);
  std::vector<uint8_t> band(row_bytes * band_rows);
  bool written = file.write(header.data(), header.size());
  for (size_t first = 0; written && first < height; first += band_rows) {
    const size_t rows = std::min(band_rows, height - first);
    tbb::parallel_for(size_t{0}, rows, [&](size_t k) {
      const size_t at = (first + k) * width;
      uint8_t *out = band.data() + k * row_bytes;
      if (comps.size() == 3 && sample_bytes == 1) {
        const int32_t offset[3] = {convert_unsigned_sample(*comps[0], 0), convert_unsigned_sample(*comps[1], 0),
                                   convert_unsigned_sample(*comps[2], 0)};
        interleave_rgb8(comps[0]->samples + at, comps[1]->samples + at, comps[2]->samples + at, offset, width, out);
        return;
      }
      for (size_t c = 0; c < comps.size(); ++c)
        interleave_component(*comps[c], at, width, sample_bytes, pixel_bytes, out + c * sample_bytes);
    });
    written = file.write(band.data(), row_bytes * rows);
  }
  if (written && file.commit()) return true;
  std::fprintf(stderr, "ERROR -> failed to write %s\n", path.c_str());
  return false;
}

bool write_p5(const std::string &path, const tkw_image_comp &comp) {
  const std::string header =
      format_text("P5\n#Tarnwick-%s\n%d %d\n%d\n", tkw_get_version(), comp.width, comp.height, maxval_of(comp));
  return write_pnm_file(path, header, {&comp});
}

bool write_p6(const std::string &path, const tkw_image *image) {
  const tkw_image_comp *c = image->components;
  const std::string header =
      format_text("P6\n# Tarnwick-%s\n%d %d\n%d\n", tkw_get_version(), c[0].width, c[0].height, maxval_of(c[0]));
  return write_pnm_file(path, header, {&c[0], &c[1], &c[2]});
}

bool write_p7(const std::string &path, const tkw_image *image, const char *tuple_type) {
  const tkw_image_comp *c = image->components;
  const std::string header =
      format_text("P7\n# Tarnwick-%s\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                  tkw_get_version(), c[0].width, c[0].height, image->numcomps, maxval_of(c[0]), tuple_type);
  std::vector<const tkw_image_comp *> comps;
  for (int32_t k = 0; k < image->numcomps; ++k) comps.push_back(&c[k]);
  return write_pnm_file(path, header, comps);
}

// "dir/out.ppm" becomes "dir/<k>.out.ppm": the number goes before the file's own name.
std::string component_path(const std::string &path, int32_t k) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + std::to_string(k) + "." + path.substr(name);
}

bool write_each_component(const std::string &path, const tkw_image *image) {
  if (image->numcomps == 1) return write_p5(path, image->components[0]);
  for (int32_t k = 0; k < image->numcomps; ++k)
    if (!write_p5(component_path(path, k), image->components[k])) return false;
  return true;
}

int32_t written_component_count(pnm_output output, const tkw_image *image) {
  switch (output) {
    case pnm_output::p5_first_component: return 1;
    case pnm_output::p6: return 3;
    default: return image->numcomps;
  }
}

// Every component that will be written has a plane and 1 to 16 bits.
bool components_writable(const tkw_image *image, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const tkw_image_comp &comp = image->components[k];
    if (comp.precision > 16) {
      std::fprintf(stderr, "%s:%d:imagetopnm\n\tprecision %d is larger than 16\n\t: refused.\n", "convert", 1902,
                   comp.precision);
      return false;
    }
    if (comp.precision < 1 || comp.samples == nullptr || comp.width < 1 || comp.height < 1) {
      std::fprintf(stderr, "imagetopnm: component %d has no samples of 1 to 16 bits: refused.\n", k);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- interface

char *pnm_skip_blanks(char *text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\n' || *text == '\r') return nullptr;
    if (!is_blank(*text)) return text;
  }
  return nullptr;
}

// Numbers beyond the range of int saturate; the header checks refuse them.
char *pnm_read_int(char *text, int *value) {
  *value = 0;
  char *position = pnm_skip_blanks(text);
  if (position == nullptr) return nullptr;
  int64_t number = 0;
  for (; is_digit(*position); ++position) {
    number = number * 10 + (*position - '0');
    if (number > INT_MAX) number = INT_MAX;
  }
  *value = static_cast<int>(number);
  return position;
}

char *pnm_read_word(char *text, char *word) {
  char *position = pnm_skip_blanks(text);
  if (position == nullptr) return nullptr;
  size_t length = 0;
  for (; is_word_char(*position); ++position)
    if (length < 255) word[length++] = *position;
  word[length] = '\0';
  return position;
}

int pnm_bits_for_maxval(int maxval) {
  for (int bits = 1; bits < 16; ++bits)
    if (maxval < (1 << bits)) return bits;
  return 16;
}

void read_pnm_header(FILE *file, pnm_header_info *info) {
  if (!read_magic(file, info)) return;
  char line[HEADER_LINE_SIZE];
  bool size_read = false, end_seen = false;
  while (std::fgets(line, HEADER_LINE_SIZE, file) != nullptr) {
    if (line[0] == '#') continue;
    const header_step step =
        info->format == 7 ? read_pam_line(line, info, end_seen) : read_pnm_line(line, info, size_read);
    if (step == header_step::failed) return;
    if (step == header_step::complete) break;
  }
  if (!header_values_valid(info, end_seen)) return;
  if (info->format == 1 || info->format == 4) info->maxval = 255;
  info->ok = 1;
}

tkw_image *pnmtoimage(const char *path, tkw_encoder_params *params) {
  if (path == nullptr || params == nullptr) return nullptr;
  file_handle file = convert_open_input(path, "pnmtoimage:Failed to open %s for reading!\n");
  if (!file) return nullptr;
  pnm_header_info info{};
  read_pnm_header(file.get(), &info);
  if (!info.ok) return nullptr;
  const pnm_form form = form_of(info);
  const image_shape shape{info.width, info.height, form.components, form.layout};
  const int64_t bytes_left = convert_bytes_left(file.get());
  if (!convert_check_image("pnmtoimage", shape, *params, bytes_left)) return nullptr;
  tkw_image *image = convert_create_image(
      *params, form.components, convert_component_params(*params, info.width, info.height, form.precision, 0),
      form.color_space);
  if (image == nullptr) return nullptr;
  const auto row_bytes = static_cast<size_t>(convert_sample_bytes({shape.width, 1, shape.components, form.layout}));
  if (!fill_samples(file.get(), image, form, info, row_bytes)) {
    tkw_destroy_image(image);
    return nullptr;
  }
  return image;
}

int imagetopnm(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr || image->numcomps < 1 || image->components == nullptr) return 1;
  const std::string output_path(path);
  const pnm_output output = choose_output(image, output_path);
  if (!components_writable(image, written_component_count(output, image))) return 1;
  bool written = false;
  switch (output) {
    case pnm_output::p5_first_component:
      if (image->numcomps > 1)
        std::fprintf(stderr, "WARNING -> [PGM file] Only the first component\n           is written to the file\n");
      written = write_p5(output_path, image->components[0]);
      break;
    case pnm_output::p5_each_component: written = write_each_component(output_path, image); break;
    case pnm_output::p6: written = write_p6(output_path, image); break;
    case pnm_output::p7_gray_alpha: written = write_p7(output_path, image, "GRAYSCALE_ALPHA"); break;
    case pnm_output::p7_rgb_alpha: written = write_p7(output_path, image, "RGB_ALPHA"); break;
  }
  return written ? 0 : 1;
}
