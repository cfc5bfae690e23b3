#include "compress_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callbacks.h"
#include "codec_handles.h"
#include "compress_cinema.h"
#include "compress_cmdline.h"
#include "convert.h"
#include "dir_list.h"
#include "index_writer.h"
#include "tool_records.h"

namespace {

// The reader of one input format and the text printed when it gives no image.
struct image_reader {
  file_format format;
  tkw_image *(*read)(const char *path, tkw_encoder_params *params, const raw_params &raw);
  const char *failure;
};

tkw_image *read_pnm(const char *path, tkw_encoder_params *params, const raw_params &) {
  return pnmtoimage(path, params);
}

tkw_image *read_pgx(const char *path, tkw_encoder_params *params, const raw_params &) {
  return pgxtoimage(path, params);
}

tkw_image *read_bmp(const char *path, tkw_encoder_params *params, const raw_params &) {
  return bmptoimage(path, params);
}

tkw_image *read_tif(const char *path, tkw_encoder_params *params, const raw_params &) {
  return tiftoimage(path, params);
}

tkw_image *read_raw(const char *path, tkw_encoder_params *params, const raw_params &raw) {
  return rawtoimage(path, params, &raw);
}

tkw_image *read_tga(const char *path, tkw_encoder_params *params, const raw_params &) {
  return tgatoimage(path, params);
}

tkw_image *read_png(const char *path, tkw_encoder_params *params, const raw_params &) {
  return pngtoimage(path, params);
}

constexpr image_reader image_readers[] = {
    {FILE_FORMAT_PNM, read_pnm, "Unable to load pnm file\n"},
    {FILE_FORMAT_PGX, read_pgx, "Unable to load pgx file\n"},
    {FILE_FORMAT_BMP, read_bmp, "Unable to load bmp file\n"},
    {FILE_FORMAT_TIF, read_tif, "Unable to load tiff file\n"},
    {FILE_FORMAT_RAW, read_raw, "Unable to load raw file\n"},
    {FILE_FORMAT_TGA, read_tga, "Unable to load tga file\n"},
    {FILE_FORMAT_PNG, read_png, "Unable to load png file\n"},
};

const image_reader *reader_of(file_format format) {
  for (const image_reader &reader : image_readers) {
    if (reader.format == format) return &reader;
  }
  return nullptr;
}

// Everything one run keeps from start to end.
struct enc_run {
  tkw_event_handlers handlers{tool_error_handler, tool_warning_handler, enc_info_handler};
  tkw_encoder_params params{};
  char index_file_name[TKW_PATH_LEN] = {};
  raw_params raw{};
  batch_folder folder{};
  tkw_codestream_info cstr_info{};

  enc_run() { tkw_set_default_encoder_parameters(&params); }
  ~enc_run() {
    std::free(params.comment);
    std::free(params.alloc_matrix);
    std::free(folder.dir_path);
    std::free(folder.rates);
  }
  enc_run(const enc_run &) = delete;
  enc_run &operator=(const enc_run &) = delete;

  bool index_file_wanted() const { return index_file_name[0] != '\0'; }
  // A codestream gets an index for -x only; a JP2 file also for its JPIP boxes.
  bool index_wanted() const {
    return index_file_wanted() || (params.output_format == FILE_FORMAT_JP2 && params.jpip_index_on == 1);
  }
};

// The comment every codestream carries when -C did not give one. A failed
// allocation leaves the codestream without a comment.
char *default_comment() {
  const char *prefix = "Created by Tarnwick version ";
  const char *version = tkw_get_version();
  const int length = std::snprintf(nullptr, 0, "%s%s with JPWL", prefix, version);
  char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr) std::snprintf(text, static_cast<size_t>(length) + 1, "%s%s with JPWL", prefix, version);
  return text;
}

enum class image_outcome { written, skipped, failed };

image_outcome fail_encode() {
  std::fputs("failed to encode image\n", stderr);
  return image_outcome::failed;
}

// Writes the encoded bytes; a file that cannot be fully written is removed.
bool write_codestream(const tkw_stream &stream, int32_t length, const char *path) {
  output_file out(path);
  if (!out.is_open()) {
    std::fprintf(stderr, "failed to open %s for writing\n", path);
    return false;
  }
  if (!out.write(stream.buffer, static_cast<size_t>(length)) || !out.commit()) {
    std::fprintf(stderr, "failed to write %d (%s)\n", length, path);
    return false;
  }
  std::fprintf(stderr, "Generated outfile %s\n", path);
  return true;
}

// False when an index file was asked for and could not be written whole.
bool write_index_file(const enc_run &run) {
  if (!run.index_file_wanted() || tool_write_index_file(&run.cstr_info, run.index_file_name) == 0) return true;
  if (run.params.output_format == FILE_FORMAT_J2K)
    std::fprintf(stderr, "Failed to output index file into [%s]\n", run.index_file_name);
  else
    std::fputs("Failed to output index file\n", stderr);
  return false;
}

// Encodes one image read from the input path into the output file, then
// writes its index text file when asked. Everything made for the image is
// released on every way out: the image last, after the codec and the index.
image_outcome encode_image(enc_run &run) {
  tkw_encoder_params &params = run.params;
  const image_reader *reader = reader_of(params.input_format);
  if (reader == nullptr) {
    std::fputs("skipping file...\n", stderr);
    return image_outcome::skipped;
  }
  image_handle image(reader->read(params.input_path, &params, run.raw));
  if (!image) {
    std::fputs(reader->failure, stderr);
    return image_outcome::failed;
  }
  if (!enc_check_image_options(&params, image.get())) return image_outcome::failed;
  params.use_mct = image->numcomps == 3 ? 1 : 0;
  if (params.cinema_mode != TKW_CINEMA_OFF) enc_setup_cinema(&params, image.get(), &run.folder);

  tkw_codestream_info *index = run.index_wanted() ? &run.cstr_info : nullptr;
  index_release release_index(index);
  compressor_handle codec(
      tkw_create_compressor(params.output_format == FILE_FORMAT_J2K ? TKW_CODEC_J2K : TKW_CODEC_JP2));
  if (!codec) return fail_encode();
  tkw_set_event_handlers(codec.get(), &run.handlers, stderr);
  tkw_setup_encoder(codec.get(), &params, image.get());
  stream_handle stream(tkw_open_stream(codec.get(), nullptr, 0));
  if (!stream) return fail_encode();
  const int encoded = index != nullptr ? tkw_encode_with_info(codec.get(), stream.get(), image.get(), index)
                                       : tkw_encode(codec.get(), stream.get(), image.get(), nullptr);
  if (encoded == 0) return fail_encode();
  if (!write_codestream(*stream, tkw_get_stream_position(stream.get()), params.output_path))
    return image_outcome::failed;
  stream.reset();
  return write_index_file(run) ? image_outcome::written : image_outcome::failed;
}

// Lists the batch folder; false when the run ends here, with *status set.
bool list_batch(const enc_run &run, dir_list_handle &list, int *status) {
  switch (tool_list_batch_folder(run.folder.dir_path, list)) {
    case BATCH_LISTED: return true;
    case BATCH_EMPTY: std::fputs("Folder is empty\n", stdout); break;
    case BATCH_UNLISTED:
    case BATCH_NO_MEMORY: *status = 1; break;
  }
  return false;
}

// Codes image i of the run: the single image, or entry i of the batch list.
image_outcome run_image(enc_run &run, const dir_list *list, int32_t i) {
  std::fputs("\n", stderr);
  if (list != nullptr && enc_next_batch_file(i, list, &run.folder, &run.params) != 0) {
    std::fputs("skipping file...\n", stderr);
    return image_outcome::skipped;
  }
  return encode_image(run);
}

// Keeps the command-line layer rates, which every image's cinema setup starts
// again from, and applies the cinema coding preset.
void start_cinema(enc_run &run) {
  const int32_t layers = run.params.num_layers;
  run.folder.rates = static_cast<float *>(std::malloc(static_cast<size_t>(layers) * sizeof(float)));
  if (run.folder.rates != nullptr) std::memcpy(run.folder.rates, run.params.layer_rates, layers * sizeof(float));
  enc_cinema_preset(&run.params);
}

}  // namespace

int enc_main(int argc, char *argv[]) {
  enc_run run;
  if (enc_parse_options(argc, argv, &run.params, &run.folder, &run.raw, run.index_file_name) != 0) return 1;
  if (run.params.cinema_mode != TKW_CINEMA_OFF) start_cinema(run);
  if (run.params.comment == nullptr) run.params.comment = default_comment();

  dir_list_handle list;
  int32_t count = 1;
  if (run.folder.enabled == 1) {
    int status = 0;
    if (!list_batch(run, list, &status)) return status;
    count = list->count;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (run_image(run, list.get(), i) == image_outcome::failed) return 1;
  }
  return 0;
}
