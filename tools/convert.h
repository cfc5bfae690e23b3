// Image file converters shared by both programs: every reader turns a file
// into a tkw_image (or gives null after printing its message); every writer
// turns a tkw_image into a file and returns 0 for success, 1 for failure.
#ifndef TARNWICK_CONVERT_H
#define TARNWICK_CONVERT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick.h"
#include "tool_records.h"

// ---------------------------------------------------------------- shared by every reader

// The largest image a reader accepts, in samples over all components: a
// ten-byte header must not make a reader allocate gigabytes.
constexpr int64_t CONVERT_MAX_SAMPLES = int64_t(1) << 28;

// How a file lays out its samples, for the size guard.
struct sample_layout {
  int32_t bits_per_sample;    // bits (or, for text, 8 x characters) one sample needs at least; 0: unknown
  int32_t row_alignment;      // every row starts on a multiple of this many bytes (1: rows are packed)
  int32_t last_sample_slack;  // bytes the very last sample may lack (a text sample's separator)
};

// What a header claims: the image size and how its samples lie in the file.
struct image_shape {
  int64_t width;
  int64_t height;
  int64_t components;
  sample_layout layout;
};

// The one size check every reader makes before it creates an image: width,
// height and component count at least 1, their product (in 64 bits) at most
// CONVERT_MAX_SAMPLES, an image area that the parameters' origin and
// subsampling keep inside 32 bits, and at least as many bytes left in the
// file (bytes_present) as the shape needs. On refusal it prints the reason,
// prefixed by the reader's name, on the standard error stream and gives false.
bool convert_check_image(const char *reader, const image_shape &shape, const tkw_encoder_params &params,
                         int64_t bytes_present);

// The first half of convert_check_image, for a reader that tells a short
// file with a message of its own: everything but the bytes present.
bool convert_check_size(const char *reader, const image_shape &shape, const tkw_encoder_params &params);

// The bytes the samples of a shape need, once convert_check_image accepted it.
int64_t convert_sample_bytes(const image_shape &shape);

// Bytes from the current position to the end of the file (0 when unknown).
int64_t convert_bytes_left(FILE *file);

// A component as the readers make it: the parameters' subsampling, origin 0.
tkw_image_comp_params convert_component_params(const tkw_encoder_params &params, int32_t width, int32_t height,
                                               int32_t precision, int32_t is_signed);

// The end x1 of count samples from origin on a grid of the step: the first x1
// with ceil(x1 / step) - ceil(origin / step) = count, so that the component
// the codestream derives from the area holds every sample (origin >= 0, step >= 1).
int64_t convert_area_end(int64_t origin, int64_t count, int64_t step);

// Sets the image area from the parameters' image origin and subsampling, by convert_area_end.
void convert_set_image_area(tkw_image *image, const tkw_encoder_params &params, int32_t width, int32_t height);

// An image of numcomps components made like comp, with its area set; null
// after the message of image creation.
tkw_image *convert_create_image(const tkw_encoder_params &params, int32_t numcomps, const tkw_image_comp_params &comp,
                                tkw_color_space color_space);

// Reads count bytes from the file into bytes. False after a message when
// they cannot be held in memory or the file ends first.
bool convert_read_bytes(FILE *file, size_t count, std::vector<uint8_t> &bytes);

// Sizes a reader's own buffer; false after a message when memory is short.
bool convert_allocate(std::vector<uint8_t> &bytes, size_t count);

// Little-endian header fields: read from at least 2 or 4 bytes, appended to a buffer.
inline uint32_t convert_le16(const uint8_t *bytes) { return static_cast<uint32_t>(bytes[0] | bytes[1] << 8); }
inline uint32_t convert_le32(const uint8_t *bytes) {
  return convert_le16(bytes) | convert_le16(bytes + 2) << 16;
}
void convert_put_le16(std::vector<uint8_t> &bytes, uint32_t value);
void convert_put_le32(std::vector<uint8_t> &bytes, uint32_t value);

struct file_closer {
  void operator()(FILE *file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

// Opens an input file in binary mode; when it cannot be opened, prints
// open_failure (a format taking the path) on the standard error stream.
file_handle convert_open_input(const char *path, const char *open_failure);

// ---------------------------------------------------------------- shared by every writer

// A file being written: unless commit() closes it after every write
// succeeded, the partial file is removed again.
class output_file {
 public:
  // When the file cannot be created, open_failure (a format taking the
  // path), if given, is printed on the standard error stream.
  explicit output_file(const std::string &path, const char *open_failure = nullptr);
  ~output_file();
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;

  bool is_open() const { return file_ != nullptr; }
  FILE *get() const { return file_; }
  bool write(const void *data, size_t size);
  // Flushes and closes; true when everything reached the file.
  bool commit();

 private:
  void discard();
  std::string path_;
  FILE *file_;
};

// The value a writer stores for a sample: the sample plus 2^(precision - 1)
// for a signed component.
int32_t convert_unsigned_sample(const tkw_image_comp &comp, int32_t sample);

// The value a writer stores at depth bits for a sample of a component in an
// image of the given precision: made unsigned, held to 0 .. 2^precision - 1
// and, when depth is deeper, widened to v x 2^(depth - precision) +
// (v >> (2 x precision - depth)), the second term left out when that shift
// would be negative.
uint32_t convert_widened_sample(const tkw_image_comp &comp, int32_t sample, int32_t precision, int32_t depth);

// True when two components share size, subsampling and precision.
bool convert_same_grid(const tkw_image_comp &a, const tkw_image_comp &b);

// How many leading components a writer interleaves pixel by pixel: 3 for RGB
// when components 0, 1 and 2 share subsampling, precision and size, 4 when
// component 3 is alpha (the image has exactly four components, or at least
// four with alpha_among_more); 1 for a single component, 2 for two that share
// all of these. An alpha of another size gives 0, and so does any other image.
int32_t convert_channel_count(const tkw_image *image, bool alpha_among_more);

// Removes a partly written output file; a device such as /dev/full stays.
void convert_remove_output(const char *path);

// ---------------------------------------------------------------- the formats

// Reads a strip-organised TIFF file of 8, 12 or 16 bits per sample.
tkw_image *tiftoimage(const char *path, tkw_encoder_params *params);
// Writes an uncompressed 8- or 16-bit RGB(A) or grey(-alpha) TIFF file.
int imagetotif(tkw_image *image, const char *path);

// Reads a PNG file into an RGB or RGBA image of 8 or 16 bits.
tkw_image *pngtoimage(const char *path, tkw_encoder_params *params);
// Writes a grey, grey-with-alpha, RGB or RGBA PNG file of 1, 2, 4, 8 or 16 bits.
int imagetopng(tkw_image *image, const char *path);

// ---------------------------------------------------------------- PNM and PAM

struct pnm_header_info {
  int32_t width;
  int32_t height;
  int32_t maxval;
  int32_t depth;
  int32_t format;
  uint8_t rgb, rgb_alpha, gray, gray_alpha, bw;
  uint8_t ok;
};

// Reads a PBM, PGM, PPM (P1 to P6) or PAM (P7) file.
tkw_image *pnmtoimage(const char *path, tkw_encoder_params *params);
// Writes P5, P6 or P7 files by the output name and the image's components.
int imagetopnm(tkw_image *image, const char *path);

void read_pnm_header(FILE *file, pnm_header_info *info);
char *pnm_skip_blanks(char *text);
char *pnm_read_int(char *text, int *value);
char *pnm_read_word(char *text, char *word);
int pnm_bits_for_maxval(int maxval);

// ---------------------------------------------------------------- PGX

// Reads a PGX file into one grey component.
tkw_image *pgxtoimage(const char *path, tkw_encoder_params *params);
// Writes each component to a PGX file of its own: out.pgx gives out_0.pgx, out_1.pgx, ...
int imagetopgx(tkw_image *image, const char *path);

uint8_t pgx_read_byte(FILE *file);
uint32_t pgx_read_u16(FILE *file, int big_endian);
uint32_t pgx_read_u32(FILE *file, int big_endian);
int pgx_floor_log2(int32_t n);

// ---------------------------------------------------------------- BMP

// Reads a 24-bit, 8-bit or run-length coded 8-bit bitmap.
tkw_image *bmptoimage(const char *path, tkw_encoder_params *params);
// Writes a 24-bit bitmap of components 0 to 2, or an 8-bit grey one of component 0.
int imagetobmp(tkw_image *image, const char *path);

// ---------------------------------------------------------------- TGA

// Reads an uncompressed true-colour TGA file of 24 or 32 bits per pixel.
tkw_image *tgatoimage(const char *path, tkw_encoder_params *params);
// Writes an uncompressed true-colour TGA file, with alpha for two or four components.
int imagetotga(tkw_image *image, const char *path);

int tga_read_header(FILE *file, int *bits_per_pixel, int *width, int *height, int *bottom_up);
int write_tgaheader(output_file &file, int bits_per_pixel, int width, int height, int top_first);

// ---------------------------------------------------------------- RAW

// Reads headerless samples laid out as the -F geometry says.
tkw_image *rawtoimage(const char *path, tkw_encoder_params *params, const raw_params *raw);
// Writes the components one after the other, row by row, and describes them on the standard output.
int imagetoraw(tkw_image *image, const char *path);

#endif
