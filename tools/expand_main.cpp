#include "expand_main.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "callbacks.h"
#include "codec_handles.h"
#include "color.h"
#include "convert.h"
#include "dir_list.h"
#include "expand_cmdline.h"
#include "index_writer.h"
#include "tarnwick.h"
#include "tool_records.h"

namespace {

// The writer of one output format and the texts it reports with (standard
// output, each taking the output path).
struct image_writer {
  file_format format;
  int (*write)(tkw_image *image, const char *path);
  const char *success;
  const char *failure;
};

constexpr image_writer image_writers[] = {
    {FILE_FORMAT_PNM, imagetopnm, "Generated Outfile %s\n", "Outfile %s not generated\n"},
    {FILE_FORMAT_PGX, imagetopgx, "Generated Outfile %s\n", "Outfile %s not generated\n"},
    {FILE_FORMAT_BMP, imagetobmp, "Generated Outfile %s\n", "Outfile %s not generated\n"},
    {FILE_FORMAT_TIF, imagetotif, "Generated Outfile %s\n", "Outfile %s not generated\n"},
    {FILE_FORMAT_RAW, imagetoraw, "Successfully generated Outfile %s\n",
     "Error generating raw file. Outfile %s not generated\n"},
    {FILE_FORMAT_TGA, imagetotga, "Successfully generated Outfile %s\n",
     "Error generating tga file. Outfile %s not generated\n"},
    {FILE_FORMAT_PNG, imagetopng, "Successfully generated Outfile %s\n",
     "Error generating png file. Outfile %s not generated\n"},
};

const image_writer *writer_of(file_format format) {
  for (const image_writer &writer : image_writers) {
    if (writer.format == format) return &writer;
  }
  return nullptr;
}

// Everything one run keeps from start to end.
struct dec_run {
  tkw_event_handlers handlers{tool_error_handler, tool_warning_handler, dec_info_handler};
  tkw_decoder_params params{};
  char index_file_name[TKW_PATH_LEN] = {};
  batch_folder folder{};
  tkw_codestream_info cstr_info{};
  bool write_failed = false;  // an output file was not generated: the run ends with 1

  dec_run() { tkw_set_default_decoder_parameters(&params); }
  ~dec_run() { std::free(folder.dir_path); }
  dec_run(const dec_run &) = delete;
  dec_run &operator=(const dec_run &) = delete;

  bool index_file_wanted() const { return index_file_name[0] != '\0'; }
};

enum class image_outcome { written, skipped, failed };

// The codec that reads a compressed input format; false for any other format.
bool codec_of(file_format format, tkw_codec_format *codec) {
  switch (format) {
    case FILE_FORMAT_J2K: *codec = TKW_CODEC_J2K; return true;
    case FILE_FORMAT_JP2: *codec = TKW_CODEC_JP2; return true;
    case FILE_FORMAT_JPT: *codec = TKW_CODEC_JPT; return true;
    default: return false;
  }
}

// The file's length, or -1 when it cannot be told or does not fit a stream.
int64_t file_length(FILE *file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (end < 0 || end > std::numeric_limits<int32_t>::max() || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return end;
}

// The input file's bytes, left uninitialised until read: reading writes every one.
struct input_bytes {
  std::unique_ptr<uint8_t[]> data;
  int32_t length = 0;
};

// Reads the whole input file into bytes. A file whose length cannot be told,
// or that cannot be held in memory, leaves bytes empty: it then fails to
// decode like an empty file. False (after the message) when the file cannot
// be opened or fully read.
bool read_input_file(const char *path, input_bytes &bytes) {
  file_handle file(std::fopen(path, "rb"));
  if (!file) {
    std::fprintf(stderr, "ERROR -> failed to open %s for reading\n", path);
    return false;
  }
  const int64_t length = file_length(file.get());
  if (length <= 0) return true;
  bytes.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
  if (!bytes.data) return true;
  bytes.length = static_cast<int32_t>(length);
  if (std::fread(bytes.data.get(), 1, static_cast<size_t>(length), file.get()) != static_cast<size_t>(length)) {
    std::fputs("\nERROR: fread return a number of element different from the expected.\n", stderr);
    return false;
  }
  return true;
}

// Decodes the file's bytes through a read stream over them; null when there
// are no bytes, no stream or no image.
tkw_image *decode_bytes(tkw_codec *codec, input_bytes &bytes, tkw_codestream_info *index) {
  if (bytes.length == 0) return nullptr;
  stream_handle stream(tkw_open_stream(codec, bytes.data.get(), bytes.length));
  if (!stream) return nullptr;
  return index != nullptr ? tkw_decode_with_info(codec, stream.get(), index) : tkw_decode(codec, stream.get());
}

// Turns an sYCC image into RGB and drops the ICC profile, which no output
// format carries.
void prepare_for_writing(tkw_image *image) {
  if (image->color_space == TKW_COLOR_SPACE_SYCC) color_sycc_to_rgb(image);
  if (image->icc_profile != nullptr) {
    qrlmem_free(image->icc_profile);
    image->icc_profile = nullptr;
    image->icc_profile_length = 0;
  }
}

void write_image(dec_run &run, tkw_image *image) {
  const char *path = run.params.output_path;
  const image_writer *writer = writer_of(run.params.output_format);
  if (writer == nullptr) {
    std::fprintf(stderr, "Outfile %s not generated\n", path);
    run.write_failed = true;
  } else if (writer->write(image, path) != 0) {
    std::fprintf(stdout, writer->failure, path);
    run.write_failed = true;
  } else {
    std::fprintf(stdout, writer->success, path);
  }
}

// Decodes the input file into the output file, writing the index text file
// when asked. Everything made for the image is released on every way out: the
// image last, after the codec and the index.
image_outcome decode_image(dec_run &run) {
  tkw_decoder_params &params = run.params;
  tkw_codec_format format{};
  if (!codec_of(params.input_format, &format)) {
    std::fputs("skipping file..\n", stderr);
    return image_outcome::skipped;
  }
  input_bytes bytes;
  if (!read_input_file(params.input_path, bytes)) return image_outcome::failed;

  tkw_codestream_info *index = run.index_file_wanted() ? &run.cstr_info : nullptr;
  image_handle image;
  index_release release_index(index);
  decompressor_handle codec(tkw_create_decompressor(format));
  if (codec) {
    tkw_set_event_handlers(codec.get(), &run.handlers, stderr);
    tkw_setup_decoder(codec.get(), &params);
    image.reset(decode_bytes(codec.get(), bytes, index));
  }
  if (!image) {
    std::fputs("ERROR -> twexpand: failed to decode image!\n", stderr);
    return image_outcome::failed;
  }
  if (index != nullptr && tool_write_index_file(index, run.index_file_name) != 0) {
    std::fputs("Failed to output index file\n", stderr);
    run.write_failed = true;
  }
  bytes = input_bytes{};
  prepare_for_writing(image.get());
  write_image(run, image.get());
  return image_outcome::written;
}

// Codes file i of the run: the single file, or entry i of the batch list.
image_outcome run_image(dec_run &run, const dir_list *list, int32_t i) {
  std::fputs("\n", stderr);
  if (list != nullptr && dec_next_batch_file(i, list, &run.folder, &run.params) != 0) {
    std::fputs("skipping file...\n", stderr);
    return image_outcome::skipped;
  }
  return decode_image(run);
}

}  // namespace

int dec_main(int argc, char *argv[]) {
  dec_run run;
  if (dec_parse_options(argc, argv, &run.params, &run.folder, run.index_file_name) != 0) return 1;

  dir_list_handle list;
  int32_t count = 1;
  if (run.folder.enabled == 1) {
    const batch_listing listing = tool_list_batch_folder(run.folder.dir_path, list);
    if (listing == BATCH_EMPTY) std::fputs("Folder is empty\n", stdout);
    if (listing != BATCH_LISTED) return 1;
    count = list->count;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (run_image(run, list.get(), i) == image_outcome::failed) return 1;
  }
  return run.write_failed ? 1 : 0;
}
