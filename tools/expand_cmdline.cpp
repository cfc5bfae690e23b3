/*
 * Turns the decoder's argument list into a ready parameter set, or stops the run with a message.
 * dec_parse_options fetches one option at a time and passes its argument to a handler, which
 * writes straight into the decoder parameters, the batch record or the index file name. A handler
 * that returns false ends parsing at once, so later options are not looked at. Options act in
 * command-line order, and a repeated one overwrites the earlier value. After the last option,
 * final_checks decides whether the result describes one input/output pair or a batch folder.
 */
#include "expand_cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dir_list.h"
#include "path_util.h"

// The last field is the code the switch in dec_parse_options receives. Neither 'y' nor 'O' appears
// in the short option string, so a new long option needs a code that is unused there too.
const opt_long_option dec_long_options[] = {{"ImgDir", 1, nullptr, 'y'}, {"OutFor", 1, nullptr, 'O'}};
const int dec_long_option_count = sizeof(dec_long_options) / sizeof(dec_long_options[0]);
const char dec_short_options[] = "i:o:r:l:x:W:h";

namespace {

constexpr int DEFAULT_EXPECTED_COMPS = 3;
// Serves both as the value of a bare "t" token and as the highest number that "t=" accepts.
constexpr int DEFAULT_MAX_TILES = 8192;

// Extension given to every output file of a batch, by output format.
const char *batch_extension(file_format format) {
  // A null result doubles as the test for a format that cannot be written, which is how -o and
  // -OutFor refuse compressed formats. The names are string literals, so a caller may keep the
  // pointer without owning it.
  switch (format) {
    case FILE_FORMAT_PNM: return "ppm";
    case FILE_FORMAT_PGX: return "pgx";
    case FILE_FORMAT_BMP: return "bmp";
    case FILE_FORMAT_TIF: return "tif";
    case FILE_FORMAT_RAW: return "raw";
    case FILE_FORMAT_TGA: return "tga";
    case FILE_FORMAT_PNG: return "png";
    default: return nullptr;
  }
}

// Returns false in every case, so that a handler can report and fail in a single return statement.
bool refuse_output_format(const char *name) {
  std::fprintf(stderr,
               "Unknown output format image %s [only *.pnm, *.pgm, *.ppm, *.pgx, *.bmp, *.tif, *.raw or *.tga]!! \n",
               name);
  return false;
}

// The format is judged by the extension alone; the file is not opened here. A wrong extension
// therefore ends the run before any reading starts.
bool handle_input(tkw_decoder_params *params, const char *arg) {
  params->input_format = dec_format_from_extension(arg);
  const file_format f = params->input_format;
  if (f != FILE_FORMAT_J2K && f != FILE_FORMAT_JP2 && f != FILE_FORMAT_JPT) {
    std::fprintf(stderr, "!! Unrecognized format for infile : %s [accept only *.j2k, *.jp2, *.jpc or *.jpt] !!\n\n",
                 arg);
    return false;
  }
  return tool_copy_path(params->input_path, arg, "i");
}

bool handle_output(tkw_decoder_params *params, const char *arg) {
  params->output_format = dec_format_from_extension(arg);
  if (batch_extension(params->output_format) == nullptr) return refuse_output_format(arg);
  return tool_copy_path(params->output_path, arg, "o");
}

// The record owns the copied path, and the run frees it at its end. Freeing the earlier copy first
// keeps a repeated -ImgDir from leaking, and relies on the record starting zeroed, since freeing
// null does nothing.
bool handle_image_dir(batch_folder *folder, const char *arg) {
  if (!tool_path_fits(arg, "ImgDir")) return false;
  std::free(folder->dir_path);
  folder->dir_path = strdup(arg);
  if (folder->dir_path == nullptr) {
    std::fputs("Error: no memory for the -ImgDir path !!\n", stderr);
    return false;
  }
  // Set last, so that batch mode is never on without a directory path.
  folder->enabled = 1;
  return true;
}

bool handle_out_format(tkw_decoder_params *params, batch_folder *folder, const char *arg) {
  folder->out_format_given = 1;
  // The extension lookup expects a path, so a bare format name gets a dot in front: "bmp" is
  // looked up as ".bmp".
  std::string dotted = std::string(".") + arg;
  params->output_format = dec_format_from_extension(dotted.c_str());
  const char *extension = batch_extension(params->output_format);
  if (extension == nullptr) return refuse_output_format(dotted.c_str());
  // The cast is needed because the field is a plain char pointer. It points at a literal from
  // batch_extension, so it must be neither written through nor freed.
  folder->out_format = const_cast<char *>(extension);
  return true;
}

// One "c" or "t" token of -W: the bare letter gives the default; "x=%d" a
// number that must lie in 1..max (one beyond 32 bits is held at its limit).
bool read_jpwl_count(const char *token, char letter, int32_t default_value, int32_t max, const char *what,
                     int32_t *out) {
  int32_t value = default_value;
  // For the letter c this builds the pattern "c=%d". With the component limits, "c=5" stores 5,
  // "c" stores the default 3, "c=0" is out of range, and "cx" matches neither form and is refused.
  const char pattern[] = {letter, '=', '%', 'd', '\0'};
  if (opt_scan_numbers(token, pattern, &value).count == 1) {
    if (value < 1 || value > max) {
      std::fprintf(stderr, "ERROR -> invalid number of %s %c = %d\n", what, letter, value);
      return false;
    }
  } else if (std::strcmp(token, std::string(1, letter).c_str()) != 0) {
    std::fprintf(stderr, "ERROR -> invalid %s specified = %s\n", what, token);
    return false;
  }
  *out = value;
  // Reached only with an accepted value, so a refused token leaves the caller's field as it was.
  return true;
}

bool handle_jpwl(tkw_decoder_params *params, const char *arg) {
  std::string list(arg);
  size_t begin = 0;
  // Splits at commas. For "c=4,t", of length 5, the first token ends at 3 and begin becomes 4; the
  // second ends at 5 and begin becomes 6, which ends the loop. Empty tokens and those starting
  // with another letter are passed over.
  while (begin <= list.size()) {
    size_t comma = list.find(',', begin);
    if (comma == std::string::npos) comma = list.size();
    const std::string token = list.substr(begin, comma - begin);
    if (!token.empty() && token[0] == 'c') {
      if (!read_jpwl_count(token.c_str(), 'c', DEFAULT_EXPECTED_COMPS, 256, "components", &params->jpwl_expected_comps))
        return false;
    } else if (!token.empty() && token[0] == 't') {
      if (!read_jpwl_count(token.c_str(), 't', DEFAULT_MAX_TILES, DEFAULT_MAX_TILES, "tiles", &params->jpwl_max_tiles))
        return false;
    }
    begin = comma + 1;
  }
  // Correction is switched on after the whole list has been accepted. Without a "c" token, the
  // count printed below is the one params already held.
  params->jpwl_correct = 1;
  std::fprintf(stdout, "JPWL correction capability activated\n");
  std::fprintf(stdout, "- expecting %d components\n", params->jpwl_expected_comps);
  return true;
}

// Returns 0 to go on and 1 to stop. An empty path means that the option was not given, which is
// why the parameters must start with empty paths.
int final_checks(const tkw_decoder_params *params, const batch_folder *folder, const char *program) {
  if (folder->enabled) {
    // In batch mode both paths must still be empty, because they are filled in from the directory
    // entries one file at a time.
    if (params->input_path[0] != '\0') {
      std::fprintf(stderr, "Error: options -ImgDir and -i cannot be used together !!\n");
      return 1;
    }
    if (!folder->out_format_given) {
      std::fprintf(stderr, "Error: When -ImgDir is used, -OutFor <FORMAT> must be used !!\n");
      std::fprintf(stderr, "Only one format allowed! Valid format PGM, PPM, PNM, PGX, BMP, TIF, RAW and TGA!!\n");
      return 1;
    }
    if (params->output_path[0] != '\0') {
      std::fprintf(stderr, "Error: options -ImgDir and -o cannot be used together !!\n");
      return 1;
    }
    return 0;
  }
  if (params->input_path[0] != '\0' && params->output_path[0] != '\0') return 0;
  std::fprintf(stderr, "Example: %s -i image.j2k -o image.pgm\n", program);
  std::fprintf(stderr, "    Try: %s -h\n", program);
  return 1;
}

}  // namespace

int dec_parse_options(int argc, char *argv[], tkw_decoder_params *params, batch_folder *folder,
                      char *index_file_name) {
  folder->out_format_given = 0;
  // The option parser keeps its position between calls, so it is reset before a new command line
  // is read.
  opt_reset();
  for (;;) {
    const int c = opt_parse_long(argc, argv, dec_short_options, dec_long_options, dec_long_option_count);
    if (c == -1) break;
    bool ok = true;
    switch (c) {
      case 'i': ok = handle_input(params, opt_arg); break;
      case 'o': ok = handle_output(params, opt_arg); break;
      // A number beyond 32 bits is held at its limit; the codec judges it.
      case 'r': opt_scan_numbers(opt_arg, "%d", &params->cp_reduce); break;
      // The result of the scan is not looked at for -r or -l, so text without a number does not
      // end the run.
      case 'l': opt_scan_numbers(opt_arg, "%d", &params->max_layers); break;
      case 'x': ok = tool_copy_path(index_file_name, opt_arg, "x"); break;
      case 'y': ok = handle_image_dir(folder, opt_arg); break;
      case 'O': ok = handle_out_format(params, folder, opt_arg); break;
      case 'W': ok = handle_jpwl(params, opt_arg); break;
      // Help also returns 1, so the caller stops without decoding and exits with status 1.
      case 'h': dec_print_usage(); return 1;
      default:
        std::fprintf(stderr, "WARNING -> this option is not valid \"-%c %s\"\n", c, opt_arg != nullptr ? opt_arg : "");
        break;
    }
    if (!ok) return 1;
  }
  return final_checks(params, folder, argv[0]);
}

void dec_print_usage() {
  static constexpr const char *lines[] = {
      "HELP for twexpand\n----\n\n",
      "- the -h option displays this help information on screen\n\n",
      "List of parameters for the JPEG 2000 + JPWL decoder:\n",
      "\n",
      "\n",
      "  -ImgDir \n",
      "\tImage file Directory path \n",
      "  -OutFor \n",
      "    REQUIRED only if -ImgDir is used\n",
      "\t  Need to specify only format without filename <BMP>  \n",
      "    Currently accepts PGM, PPM, PNM, PGX, PNG, BMP, TIF, RAW and TGA formats\n",
      "  -i <compressed file>\n",
      "    REQUIRED only if an Input image directory not specified\n",
      "    Currently accepts J2K-files, JP2-files and JPT-files. The file type\n",
      "    is identified based on its suffix.\n",
      "  -o <decompressed file>\n",
      "    REQUIRED\n",
      "    Currently accepts PGM, PPM, PNM, PGX, PNG, BMP, TIF, RAW and TGA files\n",
      "    Binary data is written to the file (not ascii). If a PGX\n",
      "    filename is given, there will be as many output files as there are\n",
      "    components: an indice starting from 0 will then be appended to the\n",
      "    output filename, just before the \"pgx\" extension. If a PGM filename\n",
      "    is given and there are more than one component, only the first component\n",
      "    will be written to the file.\n",
      "  -r <reduce factor>\n",
      "    Set the number of highest resolution levels to be discarded. The\n",
      "    image resolution is effectively divided by 2 to the power of the\n",
      "    number of discarded levels. The reduce factor is limited by the\n",
      "    smallest total number of decomposition levels among tiles.\n",
      "  -l <number of quality layers to decode>\n",
      "    Set the maximum number of quality layers to decode. If there are\n",
      "    less quality layers than the specified number, all the quality layers\n",
      "    are decoded.\n",
      "  -x  \n",
      "    Create an index file *.Idx (-x index_name.Idx) \n",
      "\n",
      "  -W <options>\n",
      "    Activates the JPWL correction capability, if the codestream complies.\n",
      "    Options can be a comma separated list of <param=val> tokens:\n",
      "    c, c=numcomps\n",
      "       numcomps is the number of expected components in the codestream\n",
  };
  // fputs adds no newline and interprets no percent signs, so the strings carry their own line
  // ends. The line with the default count is printed apart because it needs a number formatted in.
  for (const char *line : lines) std::fputs(line, stdout);
  std::fprintf(stdout, "       (search of first EPB rely upon this, default is %d)\n", DEFAULT_EXPECTED_COMPS);
  std::fputs("\n", stdout);
}
