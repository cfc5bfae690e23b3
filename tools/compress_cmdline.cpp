/*
 * Turns the encoder's command line into a parameter record, a batch folder record and a raw image
 * record, and refuses settings that contradict each other. enc_parse_options takes one option at a
 * time from the scanner and gives it to handle_option, whose handlers write straight into the
 * caller's records through a shared enc_parse_state; a handler that returns false ends the parse.
 * When the options run out, check_consistency judges the rules that span several of them and
 * supplies a default layer. Limits that depend on the picture wait for enc_check_image_options,
 * which needs the parsed parameters as well as an image. A refused parse leaves the records partly
 * changed, so use them only after a return of 0.
 */
#include "compress_cmdline.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress_jpwl.h"
#include "dir_list.h"
#include "path_util.h"

// The last column is the code that handle_option switches on. Where a short letter exists the long
// name shares its code, so -POC and -P reach the same handler; 'w', 'y', 'z' and 'O' are absent
// from the short option string and can be reached only by their long names.
const opt_long_option enc_long_options[] = {
    {"cinema2K", 1, nullptr, 'w'}, {"cinema4K", 0, nullptr, 'y'}, {"ImgDir", 1, nullptr, 'z'},
    {"TP", 1, nullptr, 'u'},       {"SOP", 0, nullptr, 'S'},      {"EPH", 0, nullptr, 'E'},
    {"OutFor", 1, nullptr, 'O'},   {"POC", 1, nullptr, 'P'},      {"ROI", 1, nullptr, 'R'},
    {"jpip", 0, nullptr, 'J'},
};
const int enc_long_option_count = sizeof(enc_long_options) / sizeof(enc_long_options[0]);
// A colon marks a letter that takes an argument. This string, the table above and the switch in
// handle_option must agree: a code that has no case there ends the parse as an invalid command
// line.
const char enc_short_options[] = "i:o:r:q:n:b:c:t:p:s:SEM:x:R:d:T:If:P:C:F:u:JW:h";

namespace {

// Longest -OutFor name: "." and the name fill a 52-character buffer.
constexpr size_t OUT_FORMAT_MAX = 50;
// A COM segment's length field counts itself, Rcom and the text: 4 + text <= 65535.
constexpr size_t COMMENT_MAX = 65531;
// Bounds both the values and the layer count of -f. counted_digits knows only one and two digits,
// so a larger limit would make the matrix walk lose its place.
constexpr int MATRIX_VALUE_MAX = 99;

// Lives for one enc_parse_options call and owns nothing: the pointers lead to the caller's
// records. The last two members carry facts from one option to a later one or to the final checks.
struct enc_parse_state {
  tkw_encoder_params *params;
  batch_folder *folder;
  raw_params *raw;
  char *index_file_name;
  enc_jpwl_counters jpwl;      // the -W spec lists' counters, zeroed for every parse
  int32_t matrix_resolutions;  // resolution count the -f matrix is laid out for, 0 without -f
};

// Both ends are included. The arguments are 64 bits wide, so 32-bit fields can be passed without a
// cast.
bool within(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

constexpr int kLargestPrecinct = 1 << 15;
constexpr int kMaxComponents = 16384;
// The most tiles an image can have: their indices run from 0 to 65534.
constexpr int kMaxTiles = 65535;

// Returns false so that a handler can print its message and refuse in a single return statement.
// The text is written as it stands, so a '%' in it needs no doubling.
bool refuse(const char *message) {
  std::fputs(message, stderr);
  return false;
}

// Reads a pattern of two numbers into two fields; a field whose number is
// missing keeps its value.
opt_scan read_pair(const char *arg, const char *pattern, int32_t &first, int32_t &second) {
  // Starting from the current fields is what preserves a missing number: "256" read with "%d,%d"
  // changes the first field and leaves the second. A caller that insists on both numbers has to
  // test count itself.
  int32_t values[2] = {first, second};
  const opt_scan read = opt_scan_numbers(arg, pattern, values);
  first = values[0];
  second = values[1];
  return read;
}

// Replaces a heap text owned by the parse with a copy of text.
char *replace_copy(char *old_text, const char *text) {
  // The old text is freed before the copy is made, so old_text must be null or come from the heap,
  // and text must not point into it. The result is null when memory runs out.
  std::free(old_text);
  return strdup(text);
}

bool handle_input(enc_parse_state &s, const char *arg) {
  // The format is stored before it is judged, and check_consistency looks at it again to decide
  // whether the raw image parameters are required.
  s.params->input_format = enc_format_from_extension(arg);
  if (!enc_is_image_input_format(s.params->input_format)) {
    std::fprintf(stderr,
                 "!! Unrecognized format for infile : %s [accept only *.pnm, *.pgm, *.ppm, *.pgx, *png, *.bmp, "
                 "*.tif, *.raw or *.tga] !!\n\n",
                 arg);
    return false;
  }
  return tool_copy_path(s.params->input_path, arg, "i");
}

bool is_codestream_output(file_format format) { return format == FILE_FORMAT_J2K || format == FILE_FORMAT_JP2; }

bool handle_output(enc_parse_state &s, const char *arg) {
  s.params->output_format = enc_format_from_extension(arg);
  if (!is_codestream_output(s.params->output_format)) {
    std::fprintf(stderr, "Unknown output format image %s [only *.j2k, *.j2c or *.jp2]!! \n", arg);
    return false;
  }
  return tool_copy_path(s.params->output_path, arg, "o");
}

bool handle_image_dir(enc_parse_state &s, const char *arg) {
  if (!tool_path_fits(arg, "ImgDir")) return false;
  // The copy belongs to the folder record and a repeated option frees the earlier one. Batch mode
  // is switched on only once the copy exists, so an enabled folder has a path.
  s.folder->dir_path = replace_copy(s.folder->dir_path, arg);
  if (s.folder->dir_path == nullptr) return refuse("Error: no memory for the -ImgDir path !!\n");
  s.folder->enabled = 1;
  return true;
}

bool handle_out_format(enc_parse_state &s, char *arg) {
  if (std::strlen(arg) > OUT_FORMAT_MAX || std::strchr(arg, '/') != nullptr) {
    return refuse("Error: -OutFor takes a format name of at most 50 characters without '/' !!\n");
  }
  char extension[OUT_FORMAT_MAX + 2];
  // The leading dot turns a bare name such as "j2k" into ".j2k", which lets the lookup made for
  // file names serve here too.
  std::snprintf(extension, sizeof extension, ".%s", arg);
  s.folder->out_format_given = 1;
  s.params->output_format = enc_format_from_extension(extension);
  // Unlike dir_path this is no copy: it points at the argument text itself, so it must not be
  // freed and is valid only as long as that text is.
  s.folder->out_format = arg;
  if (!is_codestream_output(s.params->output_format)) {
    return refuse("Unknown output format image [only j2k, j2c, jp2]!! \n");
  }
  return true;
}

// Numbers read with "%f", separated by ',', appended at entry count.
bool read_number_list(const char *text, float *list, int32_t &count, const char *option) {
  const char *position = text;
  for (;;) {
    float value;
    // Text that is no number ends the list without an error, so "10,5," gives two entries.
    // Characters between a number and the next comma are skipped, since the search for the comma
    // starts at the number.
    if (std::sscanf(position, "%f", &value) != 1) return true;
    // Tested before the store, so a number too many is refused instead of being written past the
    // end of the list.
    if (count >= TKW_MAX_LAYERS) {
      std::fprintf(stderr, "Error: more than %d quality layers given with option -%s !!\n", TKW_MAX_LAYERS, option);
      return false;
    }
    list[count++] = value;
    position = std::strchr(position, ',');
    if (position == nullptr) return true;
    ++position;
  }
}

bool handle_rates(enc_parse_state &s, const char *arg) {
  // The count restarts at 0, so a repeated -r replaces the earlier rates. read_number_list then
  // advances num_layers through its reference: "10,5,1" fills entries 0 to 2 and leaves 3 layers.
  s.params->num_layers = 0;
  if (!read_number_list(arg, s.params->layer_rates, s.params->num_layers, "r")) return false;
  s.params->alloc_by_rate = 1;
  return true;
}

bool handle_psnr(enc_parse_state &s, const char *arg) {
  if (!read_number_list(arg, s.params->layer_psnr, s.params->num_layers, "q")) return false;
  s.params->alloc_by_quality = 1;
  return true;
}

// The allocation matrix walks its text by counted steps: every number
// (0..99) takes as many characters as its digits and is followed by one
// separator; two characters follow the layer count and separate the layers.
struct matrix_walk {
  const char *text;
  size_t length;
  size_t position;
};

// Gives the width of a number as written without leading zeros. In "07," the value 7 counts as one
// character, so the walk lands on the comma instead of the next number and the matrix is refused.
size_t counted_digits(int value) { return value <= 9 ? 1 : 2; }

bool read_matrix_values(matrix_walk &walk, int32_t *values, int count) {
  for (int k = 0; k < count; ++k) {
    // The bound is tested before the character is read, because the step over the previous
    // number's separator can carry the position past the end of the text.
    if (walk.position >= walk.length || !std::isdigit(static_cast<unsigned char>(walk.text[walk.position]))) {
      return false;
    }
    // The first value of a call has no such test, since what precedes it may be the gap between
    // layers or the end of the previous group.
    if (k > 0 && walk.text[walk.position - 1] != ',') return false;
    int32_t value = 0;
    opt_scan_numbers(walk.text + walk.position, "%d", &value);
    if (value > MATRIX_VALUE_MAX) return false;
    values[k] = value;
    walk.position += counted_digits(value) + 1;
  }
  return true;
}

bool holds_digit(const char *text) {
  for (; *text != '\0'; ++text) {
    if (std::isdigit(static_cast<unsigned char>(*text))) return true;
  }
  return false;
}

// For 2 layers and 2 resolutions, "2, 5,1,2,3, 6,4,5,6" starts at position 3 with the 5, reads
// 1,2,3 from position 5, and stands at 11 after the last separator. One more step reaches the 6 at
// position 12, where the second layer begins. The walk ends at 20, past the length of 19, and the
// text is accepted.
bool walk_matrix(matrix_walk &walk, tkw_encoder_params *params, int32_t layers, int32_t resolutions) {
  walk.position = counted_digits(layers) + 2;
  for (int32_t i = 0; i < layers; ++i) {
    params->layer_rates[i] = 1.0f;
    // Each layer takes three slots per resolution. The lowest resolution has a single value, so
    // its other two slots keep the zero from calloc.
    int32_t *layer = params->alloc_matrix + static_cast<size_t>(i) * resolutions * 3;
    if (!read_matrix_values(walk, layer, 1)) return false;
    for (int32_t r = 1; r < resolutions; ++r) {
      if (!read_matrix_values(walk, layer + r * 3, 3)) return false;
    }
    if (i + 1 < layers) ++walk.position;
  }
  // Surplus text is tolerated unless it holds a digit, which would mean more numbers than the
  // layout has room for. The length test comes first because the position may already lie beyond
  // the terminating zero.
  return walk.position >= walk.length || !holds_digit(walk.text + walk.position);
}

bool handle_matrix(enc_parse_state &s, const char *arg) {
  tkw_encoder_params *params = s.params;
  int32_t layers = 0;
  if (!std::isdigit(static_cast<unsigned char>(arg[0])) || opt_scan_numbers(arg, "%d", &layers).count != 1 ||
      layers < 1 || layers > MATRIX_VALUE_MAX) {
    return refuse("!! Allocation matrix error (option -f) : the layer count must lie between 1 and 99 !!\n");
  }
  // The layout is fixed by the resolution count at this moment, so the order of -n and -f on the
  // command line matters. The count is remembered in the state for the final check.
  const int32_t resolutions = params->num_resolutions;
  params->num_layers = layers;
  // A repeated -f frees the earlier matrix, so the pointer must be null or a heap block when
  // parsing starts.
  std::free(params->alloc_matrix);
  params->alloc_matrix =
      static_cast<int32_t *>(std::calloc(static_cast<size_t>(layers) * resolutions * 3, sizeof(int32_t)));
  if (params->alloc_matrix == nullptr) return refuse("Error: no memory for the allocation matrix (option -f) !!\n");
  s.matrix_resolutions = resolutions;
  matrix_walk walk{arg, std::strlen(arg), 0};
  if (!walk_matrix(walk, params, layers, resolutions)) {
    std::fprintf(stderr,
                 "!! Allocation matrix error (option -f) : each of the %d layers needs %d values from 0 to 99 !!\n",
                 layers, 1 + 3 * (resolutions - 1));
    return false;
  }
  params->alloc_fixed = 1;
  return true;
}

bool handle_resolutions(enc_parse_state &s, const char *arg) {
  opt_scan_numbers(arg, "%d", &s.params->num_resolutions);
  // The lower bound also serves -f, which subtracts one from this count to tell how many value
  // triples a layer needs.
  if (s.params->num_resolutions < 1 || s.params->num_resolutions > TKW_MAX_RESOLUTIONS) {
    return refuse("!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!\n");
  }
  return true;
}

bool handle_code_block(enc_parse_state &s, const char *arg) {
  int32_t width = 0, height = 0;
  read_pair(arg, "%d,%d", width, height);
  s.params->cblk_width = width;
  s.params->cblk_height = height;
  // The product is taken in 64 bits because it is computed before the sides are checked, and two
  // large sides would overflow 32 bits. 64x64 gives exactly 4096 and passes, while 128x64 gives
  // 8192 and is refused. A missing height stays 0 and fails the lower bound.
  if (static_cast<int64_t>(width) * height > 4096 || width < 4 || width > 1024 || height < 4 || height > 1024) {
    return refuse(
        "!! Size of code_block error (option -b) !!\n\nRestriction :\n    * width*height<=4096\n    * 4<=width,height<= "
        "1024\n\n");
  }
  return true;
}

// "[w,h]" pairs separated by ','.
bool handle_precincts(enc_parse_state &s, const char *arg) {
  // "[256,256],[128,128]" fills entries 0 and 1 and sets the count to 2. A comma must be followed
  // by another pair, so a trailing comma is refused when the next round finds no bracket.
  tkw_encoder_params *params = s.params;
  const char *position = arg;
  int32_t count = 0;
  for (;;) {
    // Tested at the top of each round, before anything is stored, so 33 pairs fit and a 34th is
    // refused even if it is malformed.
    if (count >= TKW_MAX_RESOLUTIONS) {
      return refuse("!! Too many precinct sizes (option -c) : at most 33 !!\n");
    }
    int32_t size[2] = {0, 0};
    const opt_scan pair = opt_scan_numbers(position, "[%d,%d]", size);
    if (pair.end == nullptr) {
      return refuse("!! Precinct size error (option -c) : use -c [width,height],[width,height],... !!\n");
    }
    const int32_t width = size[0], height = size[1];
    // A precinct size is coded as an exponent of at most 15.
    if (!within(width, 1, kLargestPrecinct) || !within(height, 1, kLargestPrecinct)) {
      return refuse("!! Precinct size error (option -c) : width and height from 1 to 32768 !!\n");
    }
    params->precinct_widths[count] = width;
    params->precinct_heights[count] = height;
    params->coding_style |= TKW_CSTY_PRECINCTS;
    ++count;
    const char separator = *pair.end;
    if (separator == '\0') break;
    if (separator != ',') {
      return refuse("!! Precinct size error (option -c) : use -c [width,height],[width,height],... !!\n");
    }
    position = pair.end + 1;
  }
  // Set only after the whole list has been accepted; the loop itself works on a local count.
  params->num_precinct_sizes = count;
  return true;
}

bool handle_tiles(enc_parse_state &s, const char *arg) {
  // With one number given, the other side keeps its earlier value, and the check below judges that
  // value too. Sides of at least 1 matter later, because tiles_along divides by them.
  const opt_scan read = read_pair(arg, "%d,%d", s.params->tile_width, s.params->tile_height);
  s.params->tiles_on = 1;
  if (read.held || s.params->tile_width < 1 || s.params->tile_height < 1) {
    return refuse("!! Size of tile error (option -t) : width and height must be at least 1 !!\n");
  }
  return true;
}

bool handle_progression(enc_parse_state &s, const char *arg) {
  s.params->prog_order = enc_progression_from_name(arg);
  if (s.params->prog_order == TKW_PROG_UNKNOWN) {
    return refuse("Unrecognized progression order [LRCP, RLCP, RPCL, PCRL, CPRL] !!\n");
  }
  return true;
}

bool handle_subsampling(enc_parse_state &s, const char *arg) {
  if (read_pair(arg, "%d,%d", s.params->subsampling_x, s.params->subsampling_y).count < 2) {
    return refuse("'-s' sub-sampling argument error !  [-s dx,dy]\n");
  }
  // XRsiz and YRsiz hold 1 to 255.
  if (!within(s.params->subsampling_x, 1, 255) || !within(s.params->subsampling_y, 1, 255)) {
    return refuse("'-s' sub-sampling argument error !  [-s dx,dy with 1 <= dx,dy <= 255]\n");
  }
  return true;
}

// Reads "%4s" at text: white space, then up to four characters that are not
// white space into name; false when there are none.
bool read_order_name(const char *text, char (&name)[5]) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // Stops at four characters whatever follows, so "CPRL/T1=..." yields "CPRL" and the slash is
  // left to the caller. A shorter name would take the slash in as well and then match no
  // progression order.
  size_t length = 0;
  while (length < 4 && text[length] != '\0' && !std::isspace(static_cast<unsigned char>(text[length]))) {
    name[length] = text[length];
    ++length;
  }
  name[length] = '\0';
  return length > 0;
}

// The fields of one change in the order "T%d=%d,%d,%d,%d,%d" gives them.
enum change_field { TILE, RES_START, COMP_START, LAYER_END, RES_END, COMP_END, CHANGE_FIELDS };

// A change applies to every tile (-1) or to one tile, counted from 1.
bool names_tiles(int32_t tile) { return tile == -1 || within(tile, 1, kMaxTiles); }

// The ranges of RSpoc, REpoc, CSpoc, CEpoc and LYEpoc.
bool fields_in_range(const int32_t (&f)[CHANGE_FIELDS]) {
  // The ends are exclusive, so each must be at least its start plus one. The start is tested first
  // and a failure stops the evaluation, which keeps the addition from overflowing on a huge start.
  return within(f[RES_START], 0, TKW_MAX_RESOLUTIONS - 1) &&
         within(f[RES_END], f[RES_START] + 1, TKW_MAX_RESOLUTIONS) && within(f[COMP_START], 0, kMaxComponents - 1) &&
         within(f[COMP_END], f[COMP_START] + 1, kMaxComponents) && within(f[LAYER_END], 1, 65535);
}

// The refusal of change number (counted from 1) whose fields were all read.
bool check_change(const int32_t (&f)[CHANGE_FIELDS], tkw_prog_order order, int32_t number) {
  // The number is passed only for the message. The tile is judged first, then the ranges, then the
  // order name, so a change with several errors reports the first of these.
  if (!names_tiles(f[TILE])) {
    std::fprintf(stderr,
                 "!! Progression order change error (option -POC, change %d) : the tile must be -1 (every tile) or "
                 "lie between 1 and 65535 !!\n",
                 number);
    return false;
  }
  if (!fields_in_range(f)) {
    std::fprintf(stderr,
                 "!! Progression order change error (option -POC, change %d) : it needs 0 <= resolution start < "
                 "resolution end <= 33, 0 <= component start < component end <= 16384 and 1 <= layer end <= "
                 "65535 !!\n",
                 number);
    return false;
  }
  if (order == TKW_PROG_UNKNOWN) {
    std::fprintf(stderr,
                 "Unrecognized progression order in option -P (POC n %d) [LRCP, RLCP, RPCL, PCRL, CPRL] !!\n",
                 number);
    return false;
  }
  return true;
}

}  // namespace

// Changes are separated by '/'. "T1=0,0,1,5,3,CPRL/T1=5,0,1,6,3,CPRL" gives two changes for tile
// 1, both with layer end 1 and components 0 to 2: the first covers resolutions 0 to 4, the second
// resolution 5.
bool enc_parse_progression_changes(const char *arg, tkw_encoder_params *params) {
  const char *position = arg;
  int32_t count = 0;
  while (position != nullptr) {
    int32_t f[CHANGE_FIELDS] = {};
    char name[5] = "";
    const opt_scan read = opt_scan_numbers(position, "T%d=%d,%d,%d,%d,%d,", f);
    // Text that does not fit the pattern, or has no order name, ends the list quietly and the
    // changes read before it are kept. A change that can be read but breaks a range refuses the
    // option instead.
    if (read.end == nullptr || !read_order_name(read.end, name)) break;
    if (count >= TKW_MAX_POCS) return refuse("!! Too many progression order changes (option -POC) : at most 32 !!\n");
    const tkw_prog_order order = enc_progression_from_name(name);
    if (!check_change(f, order, count + 1)) return false;
    tkw_poc &poc = params->pocs[count++];
    poc.tile = f[TILE];
    poc.res_start = f[RES_START];
    poc.comp_start = f[COMP_START];
    poc.layer_end = f[LAYER_END];
    poc.res_end = f[RES_END];
    poc.comp_end = f[COMP_END];
    std::memcpy(poc.prog_order_name, name, sizeof name);
    poc.prog_order = order;
    position = std::strchr(position, '/');
    if (position != nullptr) ++position;
  }
  // Written once at the end, so a repeated option replaces the earlier changes from entry 0. After
  // a refusal the entries may be overwritten while the old count still stands.
  params->num_pocs = count;
  return true;
}

namespace {

// A number beyond 32 bits is no number of bits: it changes nothing, as a
// text that is no number does not.
bool handle_mode_switches(enc_parse_state &s, const char *arg) {
  int32_t value = 0;
  const opt_scan read = opt_scan_numbers(arg, "%d", &value);
  if (read.count == 1 && !read.held) {
    // Repeated options add their bits to those already set. The mask drops bits that name none of
    // the six modes, so they are ignored rather than refused.
    s.params->mode_switches |= value & (TKW_MODE_BYPASS | TKW_MODE_RESET | TKW_MODE_RESTART | TKW_MODE_VSC |
                                        TKW_MODE_ERTERM | TKW_MODE_SEGMARK);
  }
  return true;
}

bool handle_roi(enc_parse_state &s, const char *arg) {
  const opt_scan read = read_pair(arg, "c=%d,U=%d", s.params->roi_component, s.params->roi_shift);
  // Both numbers are required here, unlike with -t. The component can be compared with the image
  // only later, in enc_check_image_options.
  if (read.count < 2 || read.held) {
    return refuse("ROI error !! [-ROI c='compno',U='shift']\n");
  }
  if (s.params->roi_shift < 0 || s.params->roi_shift > 37) {
    return refuse("ROI error !! [-ROI c='compno',U='shift' with 0 <= shift <= 37]\n");
  }
  return true;
}

bool handle_image_origin(enc_parse_state &s, const char *arg) {
  const opt_scan read = read_pair(arg, "%d,%d", s.params->image_origin_x, s.params->image_origin_y);
  if (read.count < 2 || read.held) {
    return refuse("-d 'coordonnate of the reference grid' argument error !! [-d x0,y0]\n");
  }
  // Whether the image origin agrees with the tile origin and size is left to check_consistency,
  // since -d, -T and -t may come in any order.
  if (s.params->image_origin_x < 0 || s.params->image_origin_y < 0) {
    return refuse("-d 'coordonnate of the reference grid' argument error !! [-d x0,y0 with x0,y0 >= 0]\n");
  }
  return true;
}

bool handle_tile_origin(enc_parse_state &s, const char *arg) {
  const opt_scan read = read_pair(arg, "%d,%d", s.params->tile_origin_x, s.params->tile_origin_y);
  if (read.count < 2 || read.held) {
    return refuse("-T 'tile offset' argument error !! [-T X0,Y0]");
  }
  if (s.params->tile_origin_x < 0 || s.params->tile_origin_y < 0) {
    return refuse("-T 'tile offset' argument error !! [-T X0,Y0 with X0,Y0 >= 0]\n");
  }
  return true;
}

constexpr const char *raw_help_lines[] = {
    "Please use the Format option -F:\n",
    "-F rawWidth,rawHeight,rawComp,rawBitDepth,s/u (Signed/Unsigned)\n",
    "Example: -i plarn.raw -o plarn.j2k -F 512,512,3,8,u\n",
    "Aborting\n",
};

bool refuse_raw(const char *first_line) {
  std::fputs(first_line, stderr);
  for (const char *line : raw_help_lines) std::fputs(line, stderr);
  return false;
}

bool refuse_missing_raw() { return refuse_raw("\nError: invalid raw image parameters\n"); }

bool handle_raw(enc_parse_state &s, const char *arg) {
  // For "512,512,3,8,u" the pattern consumes the four numbers and the comma after them, so the
  // scan ends on the 'u'. If a number or that last comma is missing there is no end position, the
  // sign becomes '\0' and the option is refused.
  raw_params *raw = s.raw;
  int32_t geometry[4] = {raw->width, raw->height, raw->numcomps, raw->precision};
  const opt_scan read = opt_scan_numbers(arg, "%d,%d,%d,%d,", geometry);
  const int32_t width = geometry[0], height = geometry[1], numcomps = geometry[2], precision = geometry[3];
  const char sign = read.end != nullptr ? *read.end : '\0';
  raw->width = width;
  raw->height = height;
  raw->numcomps = numcomps;
  raw->precision = precision;
  if (sign == '\0' || read.held) return refuse_missing_raw();
  // A width of 0 gets through here, but check_consistency refuses it when the input is a raw file.
  if (width < 0 || height < 0 || !within(numcomps, 0, kMaxComponents) || precision < 0) {
    return refuse_raw("\nError: invalid raw image parameters: negative values or more than 16384 components\n");
  }
  if (sign != 's' && sign != 'u') return refuse_raw("\nError: invalid raw image parameters: Unknown sign of raw file\n");
  raw->is_signed = sign == 's' ? 1 : 0;
  std::printf("\nRaw file parameters: %d,%d,%d,%d %s\n", width, height, numcomps, precision,
              raw->is_signed ? "Signed" : "Unsigned");
  return true;
}

bool handle_cinema_2k(enc_parse_state &s, const char *arg) {
  int32_t frame_rate = 0;
  // The frame rate selects between two modes of the same profile, so no default is assumed and a
  // missing or different number is refused.
  if (opt_scan_numbers(arg, "%d", &frame_rate).count != 1 || (frame_rate != 24 && frame_rate != 48)) {
    return refuse("Incorrect value!! must be 24 or 48\n");
  }
  s.params->cinema_mode = frame_rate == 24 ? TKW_CINEMA_2K_24 : TKW_CINEMA_2K_48;
  std::printf("CINEMA 2K compliant codestream\n");
  s.params->profile = TKW_PROFILE_CINEMA_2K;
  return true;
}

void handle_cinema_4k(enc_parse_state &s) {
  s.params->cinema_mode = TKW_CINEMA_4K_24;
  std::printf("CINEMA 4K compliant codestream\n");
  s.params->profile = TKW_PROFILE_CINEMA_4K;
}

bool handle_tile_parts(enc_parse_state &s, const char *arg) {
  // Only the first character is examined and stored; further characters are ignored.
  if (arg[0] != 'R' && arg[0] != 'L' && arg[0] != 'C') return refuse("Unrecognized tile-part division [R, L, C] !!\n");
  s.params->tile_parts_on = 1;
  s.params->tile_part_split = arg[0];
  return true;
}

bool handle_comment(enc_parse_state &s, const char *arg) {
  // The length is checked before the earlier comment is freed, so a refused text leaves that
  // comment in place.
  if (std::strlen(arg) > COMMENT_MAX) {
    return refuse("Error: the comment of option -C is longer than 65531 characters, too long for a COM marker !!\n");
  }
  s.params->comment = replace_copy(s.params->comment, arg);
  return true;
}

// Acts on one option the scanner returned; false when it is refused.
bool handle_option(enc_parse_state &s, int option, char *arg) {
  // Flags are OR-ed into coding_style because -c sets a bit in the same field, and an assignment
  // would erase it. 'h' returns false after printing the usage, so asking for help ends the parse
  // with the same status as an error.
  switch (option) {
    case 'i': return handle_input(s, arg);
    case 'o': return handle_output(s, arg);
    case 'z': return handle_image_dir(s, arg);
    case 'O': return handle_out_format(s, arg);
    case 'r': return handle_rates(s, arg);
    case 'q': return handle_psnr(s, arg);
    case 'f': return handle_matrix(s, arg);
    case 'n': return handle_resolutions(s, arg);
    case 'b': return handle_code_block(s, arg);
    case 'c': return handle_precincts(s, arg);
    case 't': return handle_tiles(s, arg);
    case 'p': return handle_progression(s, arg);
    case 's': return handle_subsampling(s, arg);
    case 'P': return enc_parse_progression_changes(arg, s.params);
    case 'S': s.params->coding_style |= TKW_CSTY_SOP; return true;
    case 'E': s.params->coding_style |= TKW_CSTY_EPH; return true;
    case 'M': return handle_mode_switches(s, arg);
    case 'x': return tool_copy_path(s.index_file_name, arg, "x");
    case 'R': return handle_roi(s, arg);
    case 'd': return handle_image_origin(s, arg);
    case 'T': return handle_tile_origin(s, arg);
    case 'I': s.params->irreversible = 1; return true;
    case 'F': return handle_raw(s, arg);
    case 'w': return handle_cinema_2k(s, arg);
    case 'y': handle_cinema_4k(s); return true;
    case 'u': return handle_tile_parts(s, arg);
    case 'C': return handle_comment(s, arg);
    case 'J': s.params->jpip_index_on = 1; return true;
    case 'W': return enc_parse_jpwl_option(arg, s.params, &s.jpwl, s.index_file_name);
    case 'h': enc_print_usage(); return false;
    default: return refuse("ERROR -> Command line not valid\n");
  }
}

// Tells by the first character whether a path was given, so both paths must be empty strings
// before parsing. With a folder, the names come from -ImgDir and -OutFor and single paths are
// refused; without one, both -i and -o are required.
bool check_batch_mode(const enc_parse_state &s, const char *program) {
  const tkw_encoder_params *params = s.params;
  if (s.folder->enabled == 1) {
    if (params->input_path[0] != '\0') return refuse("Error: options -ImgDir and -i cannot be used together !!\n");
    if (s.folder->out_format_given == 0) {
      return refuse(
          "Error: When -ImgDir is used, -OutFor <FORMAT> must be used !!\n"
          "Only one format allowed! Valid formats are j2k and jp2!!\n");
    }
    if (params->output_path[0] != '\0') {
      return refuse(
          "Error: options -ImgDir and -o cannot be used together !!\n"
          "Specify OutputFormat using -OutFor<FORMAT> !!\n");
    }
    return true;
  }
  if (params->input_path[0] == '\0' || params->output_path[0] == '\0') {
    std::fprintf(stderr, "Example: %s -i image.ppm  -o image.j2k\n", program);
    std::fprintf(stderr, "    Try: %s -h\n", program);
    return false;
  }
  return true;
}

int count_allocation_choices(const tkw_encoder_params *params) {
  return (params->alloc_by_rate != 0) + (params->alloc_fixed != 0) + (params->alloc_by_quality != 0);
}

// The first tile must overlap the image area: XTOsiz + XTsiz > XOsiz, and the same for y.
bool first_tile_meets_image(const tkw_encoder_params *params) {
  if (!params->tiles_on) return true;
  return int64_t{params->tile_origin_x} + params->tile_width > params->image_origin_x &&
         int64_t{params->tile_origin_y} + params->tile_height > params->image_origin_y;
}

bool check_consistency(const enc_parse_state &s, const char *program) {
  tkw_encoder_params *params = s.params;
  // Runs after the whole command line is read, so the order of the cinema and layer options does
  // not matter. Only the profile is reset: cinema_mode stays set and the parse goes on.
  if (params->cinema_mode != TKW_CINEMA_OFF && params->num_layers > 1) {
    params->profile = TKW_PROFILE_STD;
    std::printf(
        "Warning: DC profiles do not allow more than one quality layer. The codestream created will not be "
        "compliant with the DC profile\n");
  }
  if (!check_batch_mode(s, program)) return false;
  // enc_parse_options sets the width to 0 beforehand, so a raw input without -F is caught here.
  if (params->input_format == FILE_FORMAT_RAW && s.raw->width == 0) return refuse_missing_raw();
  if (count_allocation_choices(params) >= 2) return refuse("Error: options -r -q and -f cannot be used together !!\n");
  // The matrix is indexed with a stride of three times the resolution count. Built for 6
  // resolutions the stride is 18; a later -n 3 would make it 9 and the second layer would be
  // sought inside the first.
  if (s.matrix_resolutions != 0 && s.matrix_resolutions != params->num_resolutions) {
    return refuse("Error: option -n must come before option -f and stay unchanged after it !!\n");
  }
  // No layer was counted, so a single layer with rate 0 is supplied. This comes after the test for
  // conflicting allocation options, which must see only what the user chose.
  if (params->num_layers == 0) {
    params->alloc_by_rate = 1;
    params->layer_rates[0] = 0;
    params->num_layers = 1;
  }
  if (params->tile_origin_x > params->image_origin_x || params->tile_origin_y > params->image_origin_y) {
    std::fprintf(stderr,
                 "Error: Tile offset dimension is unnappropriate --> TX0(%d)<=IMG_X0(%d) TYO(%d)<=IMG_Y0(%d) \n",
                 params->tile_origin_x, params->image_origin_x, params->tile_origin_y, params->image_origin_y);
    return false;
  }
  // Must follow the tile origin test above. Together they place the image origin inside the first
  // tile: with a tile origin of 0 and a width of 100, an image origin of 99 passes and 100 is
  // refused.
  if (!first_tile_meets_image(params)) {
    std::fprintf(stderr,
                 "Error: the first tile does not reach the image --> TX0(%d)+TW(%d)>IMG_X0(%d) "
                 "TY0(%d)+TH(%d)>IMG_Y0(%d) (options -T, -t and -d)\n",
                 params->tile_origin_x, params->tile_width, params->image_origin_x, params->tile_origin_y,
                 params->tile_height, params->image_origin_y);
    return false;
  }
  return true;
}

// Stands in for a null argument so that handlers can read their text without a test. It is a
// writable array with static lifetime because handlers take a char pointer and -OutFor keeps it.
char no_argument[1] = "";

// Tiles of size along one side of the grid, from the tile origin to the
// image's end; the final checks put the origin at or before the image's.
int64_t tiles_along(int64_t image_end, int64_t tile_origin, int64_t size) {
  // Rounds up, so a partly filled last tile counts: an image end of 1000, a tile origin of 0 and a
  // size of 256 give 1255 / 256 = 4 tiles.
  return (image_end - tile_origin + size - 1) / size;
}

// The tiles of -t must not cut the image into more tiles than an image can have.
bool tile_grid_fits(const tkw_encoder_params *params, const tkw_image *image) {
  if (!params->tiles_on) return true;
  // The counts are multiplied in 64 bits, since very small tiles on a large image could exceed 32
  // bits. Tiles of 1x1 on a 300x300 image with both origins at 0 give 90000 and are refused.
  const int64_t tiles = tiles_along(image->x1, params->tile_origin_x, params->tile_width) *
                        tiles_along(image->y1, params->tile_origin_y, params->tile_height);
  if (tiles <= kMaxTiles) return true;
  std::fprintf(stderr,
               "!! Size of tile error (option -t) : tiles of %d x %d cut the image of %lld x %lld into %lld tiles, "
               "more than 65535 !!\n",
               params->tile_width, params->tile_height, static_cast<long long>(int64_t{image->x1} - image->x0),
               static_cast<long long>(int64_t{image->y1} - image->y0), static_cast<long long>(tiles));
  return false;
}

}  // namespace

// Call this after a successful enc_parse_options, since it relies on the tile size and origin
// having passed the checks there. It changes neither record.
bool enc_check_image_options(const tkw_encoder_params *params, const tkw_image *image) {
  // -1 is the record's "no region"; any other number names a component.
  if (params->roi_component != -1 && !within(params->roi_component, 0, image->numcomps - 1)) {
    std::fprintf(stderr,
                 "!! Region of interest error (option -ROI) : component %d is not a component of the image !!\n",
                 params->roi_component);
    return false;
  }
  for (int32_t j = 0; j < params->num_pocs; ++j) {
    // With three components a start of 0, 1 or 2 passes. The component end is not compared with
    // the image here.
    if (params->pocs[j].comp_start < image->numcomps) continue;
    std::fprintf(stderr,
                 "!! Progression order change error (option -POC, change %d) : component start %d is not a "
                 "component of the image !!\n",
                 j + 1, params->pocs[j].comp_start);
    return false;
  }
  return tile_grid_fits(params, image);
}

tkw_prog_order enc_progression_from_name(const char *text) {
  // Uses the order values as indices into the name table, so both must keep the same sequence
  // without gaps. Four characters are compared, so text after a matching name is ignored, while
  // case matters.
  for (int order = TKW_PROG_LRCP; order <= TKW_PROG_CPRL; ++order) {
    if (std::strncmp(text, TKW_PROG_ORDER_NAMES[order], 4) == 0) return static_cast<tkw_prog_order>(order);
  }
  return TKW_PROG_UNKNOWN;
}

bool enc_is_image_input_format(file_format format) {
  switch (format) {
    case FILE_FORMAT_PNM:
    case FILE_FORMAT_PGX:
    case FILE_FORMAT_BMP:
    case FILE_FORMAT_TIF:
    case FILE_FORMAT_RAW:
    case FILE_FORMAT_TGA:
    case FILE_FORMAT_PNG:
      return true;
    default:
      return false;
  }
}

// Returns 0 on success and 1 on refusal or after -h. Besides the defaults reset here, the caller
// must supply initialized records: paths, counts and heap pointers are read or freed before the
// options necessarily set them.
int enc_parse_options(int argc, char *argv[], tkw_encoder_params *params, batch_folder *folder, raw_params *raw,
                      char *index_file_name) {
  enc_parse_state state{params, folder, raw, index_file_name, {}, 0};
  raw->width = 0;
  folder->out_format_given = 0;
  // The scanner keeps its place between calls, so it must be reset for a parse to begin at the
  // first argument even when another command line was parsed before.
  opt_reset();
  for (;;) {
    const int option = opt_parse_long(argc, argv, enc_short_options, enc_long_options, enc_long_option_count);
    if (option == -1) break;
    if (!handle_option(state, option, opt_arg != nullptr ? opt_arg : no_argument)) return 1;
  }
  // The name is used only in the example lines printed when a path is missing; the fallback covers
  // an argument list without a program name.
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "twcompress";
  return check_consistency(state, program) ? 0 : 1;
}
