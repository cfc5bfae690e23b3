/*
 * Checks the command line of the encoder program from the words typed to the parameters, messages
 * and status that come out. Most tests build a word list, let parse run enc_parse_options on a
 * fresh Parsed record with both output streams captured, and compare status, text and fields with
 * a table row. The tables pair values at a limit with values just beyond it, so that a moved limit
 * shows. Further tests run the tile grid check against the library's own, pin the usage text, and
 * cover the small language of the -W option. Messages are expected to the letter, so a change of
 * wording in the program needs the same change here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdline_support.h"
#include "codec_harness.h"
#include "compress_cmdline.h"

namespace {

// One parse with its records, released afterwards as the main loop would.
struct Parsed {
  tkw_encoder_params params{};
  batch_folder folder{};
  raw_params raw{};
  // Filled by -x, or by -W when no -x names a file; the parser gets it as a bare array, so its
  // size has to agree with the path limit the parser applies.
  char index_file_name[TKW_PATH_LEN] = {};
  // Neither of the results the tests expect, 0 for accepted and 1 for refused, so a parse that
  // never ran cannot pass for either.
  int status = -1;
  CapturedStreams streams;
  std::unique_ptr<ArgVector> args;  // -OutFor keeps its argument word, so the words outlive the parse

  // The parser changes only what the options name, so the defaults have to be in place first.
  // Cases such as "-n x" rely on this: the 6 resolutions they expect are the default.
  Parsed() { tkw_set_default_encoder_parameters(&params); }
  // These three blocks are allocated with the C allocator during the parse, or stay null, which
  // free accepts. The unique_ptr member makes the record uncopyable, so two records can never free
  // the same block.
  ~Parsed() {
    std::free(params.comment);
    std::free(params.alloc_matrix);
    std::free(folder.dir_path);
  }
};

void parse(Parsed &parsed, const std::vector<std::string> &words) {
  // Stored in the record before the parse starts, because folder.out_format points into these
  // words when the checks read it later.
  parsed.args = std::make_unique<ArgVector>(command_line("twcompress", words));
  ArgVector &args = *parsed.args;
  // Only the parse itself runs inside the capture, so both texts hold nothing but what the parser
  // printed.
  parsed.streams = capture_streams([&] {
    parsed.status =
        enc_parse_options(args.argc(), args.argv(), &parsed.params, &parsed.folder, &parsed.raw, parsed.index_file_name);
  });
}

using Check = std::function<void(const Parsed &)>;
using CmdCase = CommandLineCase<Parsed>;

// A single-file command line with the given options after -i and -o.
std::vector<std::string> io(std::vector<std::string> options, const std::string &input = "in.ppm") {
  // The options come last, so a case can add a second option that depends on the file names, and
  // the output is a codestream name that needs no further setting.
  std::vector<std::string> words{"-i", input, "-o", "out.j2k"};
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

// A comma list running 100, 99 and so on down to 51, then from 100 again. No value reaches zero or
// below however long the list, so a refusal can only come from the number of entries.
std::string numbers(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + std::to_string(100 - i % 50);
  return text;
}

// All pairs are valid and alike, so the count alone decides: 33 are accepted and 34 refused.
std::string precinct_pairs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i > 0 ? ",[64,64]" : "[64,64]";
  return text;
}

// The same valid change repeated, for the limit of 32 changes and for the case where a second -P
// replaces a list of three.
std::string progression_changes(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i > 0 ? "/T1=0,0,1,5,3,LRCP" : "T1=0,0,1,5,3,LRCP";
  return text;
}

// The scanner first prints its own line about the option, and this line follows it, so the
// expected text of such a case is the two joined.
const std::string kCommandLineNotValid = "ERROR -> Command line not valid\n";
// The end shared by all refusals of raw input. The text before it differs: incomplete values and
// an absent -F give the plain block, while values out of range and an unknown sign add their
// reason to the first line.
const std::string kRawBlockTail =
    "Please use the Format option -F:\n"
    "-F rawWidth,rawHeight,rawComp,rawBitDepth,s/u (Signed/Unsigned)\n"
    "Example: -i plarn.raw -o plarn.j2k -F 512,512,3,8,u\n"
    "Aborting\n";
const std::string kRawBlock = "\nError: invalid raw image parameters\n" + kRawBlockTail;
const std::string kExample = "Example: twcompress -i image.ppm  -o image.j2k\n    Try: twcompress -h\n";
// Both limits apply together: 1024 x 4 has exactly 4096 samples and passes, 64 x 128 has 8192 and
// fails, and 2 x 512 fails on its width although the product is small.
const std::string kCblkError =
    "!! Size of code_block error (option -b) !!\n\nRestriction :\n    * width*height<=4096\n"
    "    * 4<=width,height<= 1024\n\n";
// A warning rather than a refusal: it goes to standard output, the status stays 0, and the profile
// falls back to TKW_PROFILE_STD.
const std::string kDcWarning =
    "Warning: DC profiles do not allow more than one quality layer. The codestream created will not be compliant "
    "with the DC profile\n";
const std::string kPrecinctError = "!! Precinct size error (option -c) : use -c [width,height],[width,height],... !!\n";

// For cases where status and printed text already say everything.
const Check kNoCheck = [](const Parsed &) {};

// A row holds a name, the words, the expected status, the text on standard output, the text on
// standard error and a check of the parsed record. Most rows expect both texts empty, so a new
// message in the parser fails many of them at once.
std::vector<CmdCase> accepted_cases() {
  return {
      {"input and output only", io({}), 0, "", "",
       [](const Parsed &p) {
         EXPECT_STREQ(p.params.input_path, "in.ppm");
         EXPECT_STREQ(p.params.output_path, "out.j2k");
         EXPECT_EQ(p.params.input_format, FILE_FORMAT_PNM);
         EXPECT_EQ(p.params.output_format, FILE_FORMAT_J2K);
         // With none of -r, -q and -f given the parser itself supplies one layer at rate 0,
         // allocated by rate, so later code never meets an encoder without layers.
         EXPECT_EQ(p.params.num_layers, 1);
         EXPECT_EQ(p.params.alloc_by_rate, 1);
         EXPECT_EQ(p.params.layer_rates[0], 0.0f);
         EXPECT_EQ(p.raw.width, 0);
         EXPECT_STREQ(p.index_file_name, "");
       }},
      {"every input extension", {"-i", "a.PGX", "-o", "b.jp2"}, 0, "", "",
       [](const Parsed &p) {
         // The extension is matched without regard to case, so PGX in capitals counts as pgx.
         EXPECT_EQ(p.params.input_format, FILE_FORMAT_PGX);
         EXPECT_EQ(p.params.output_format, FILE_FORMAT_JP2);
       }},
      {"j2c output", {"-i", "a.png", "-o", "b.j2c"}, 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.output_format, FILE_FORMAT_J2K); }},
      {"rates", io({"-r", "20,10,1"}), 0, "", "",
       [](const Parsed &p) {
         // The count follows from the list; there is no option for the number of layers alone.
         EXPECT_EQ(p.params.num_layers, 3);
         EXPECT_EQ(p.params.layer_rates[0], 20.0f);
         EXPECT_EQ(p.params.layer_rates[1], 10.0f);
         EXPECT_EQ(p.params.layer_rates[2], 1.0f);
         EXPECT_EQ(p.params.alloc_by_rate, 1);
       }},
      {"a second -r replaces the first", io({"-r", "10", "-r", "20,30"}), 0, "", "",
       [](const Parsed &p) {
         // -r starts its list again, so the 10 of the first option is gone. This differs from -q,
         // which goes on after the entries it already has.
         EXPECT_EQ(p.params.num_layers, 2);
         EXPECT_EQ(p.params.layer_rates[0], 20.0f);
         EXPECT_EQ(p.params.layer_rates[1], 30.0f);
       }},
      {"rate list stops at a non-number", io({"-r", "20,x,5"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.num_layers, 1); }},
      {"a second -q appends", io({"-q", "30", "-q", "40"}), 0, "", "",
       [](const Parsed &p) {
         // The second -q appends, which is also why the refused table reaches 101 values with two
         // lists of 60 and 41.
         EXPECT_EQ(p.params.num_layers, 2);
         EXPECT_EQ(p.params.layer_psnr[0], 30.0f);
         EXPECT_EQ(p.params.layer_psnr[1], 40.0f);
         EXPECT_EQ(p.params.alloc_by_quality, 1);
         // With -q the default layer allocated by rate is not added; only one way of allocation is
         // on.
         EXPECT_EQ(p.params.alloc_by_rate, 0);
       }},
      {"a hundred rates fit", io({"-r", numbers(100)}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.num_layers, 100); }},
      {"allocation matrix", io({"-n", "2", "-f", "2,[1,2,3,4][5,16,7,8]"}), 0, "", "",
       [](const Parsed &p) {
         // The options -n and -f depend on each other: the resolution count fixes how many values
         // a layer needs, so -n has to come first and may not change afterwards.
         EXPECT_EQ(p.params.alloc_fixed, 1);
         EXPECT_EQ(p.params.num_layers, 2);
         // Each layer of a matrix gets rate 1, because its size is set by the matrix and not by a
         // ratio.
         EXPECT_EQ(p.params.layer_rates[0], 1.0f);
         EXPECT_EQ(p.params.layer_rates[1], 1.0f);
         // Asserted because the next line reads through the pointer.
         ASSERT_NE(p.params.alloc_matrix, nullptr);
         // Every resolution takes three places in a layer, so 2 layers * 2 resolutions * 3 gives
         // 12 values. The lowest resolution has a single value on the command line, 1 + 3 * (2 -
         // 1) = 4 per layer, and its other two places are filled with 0: [1,2,3,4] is stored as 1,
         // 0, 0, 2, 3, 4.
         const std::vector<int32_t> matrix(p.params.alloc_matrix, p.params.alloc_matrix + 12);
         EXPECT_EQ(matrix, (std::vector<int32_t>{1, 0, 0, 2, 3, 4, 5, 0, 0, 16, 7, 8}));
       }},
      {"allocation matrix of one resolution", io({"-n", "1", "-f", "1,[12]"}), 0, "", "",
       [](const Parsed &p) {
         // With one resolution a layer needs 1 + 3 * 0 = 1 value, the smallest matrix there is.
         ASSERT_NE(p.params.alloc_matrix, nullptr);
         EXPECT_EQ(p.params.alloc_matrix[0], 12);
       }},
      {"resolutions", io({"-n", "33"}), 0, "", "", [](const Parsed &p) { EXPECT_EQ(p.params.num_resolutions, 33); }},
      {"resolutions that are no number stay", io({"-n", "x"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.num_resolutions, 6); }},
      {"widest code-block", io({"-b", "1024,4"}), 0, "", "",
       [](const Parsed &p) {
         // The widest block allowed with the lowest height; their product is exactly the limit of
         // 4096.
         EXPECT_EQ(p.params.cblk_width, 1024);
         EXPECT_EQ(p.params.cblk_height, 4);
       }},
      {"precincts", io({"-c", "[256,256],[128,64]"}), 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.num_precinct_sizes, 2);
         EXPECT_EQ(p.params.precinct_widths[0], 256);
         EXPECT_EQ(p.params.precinct_heights[1], 64);
         // Giving precinct sizes also sets the coding style flag that goes with them, without an
         // option of its own.
         EXPECT_EQ(p.params.coding_style, TKW_CSTY_PRECINCTS);
       }},
      {"thirty-three precincts fit", io({"-c", precinct_pairs(33)}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.num_precinct_sizes, 33); }},
      {"tiles", io({"-t", "512,256"}), 0, "", "",
       [](const Parsed &p) {
         // -t switches tiling on as well as setting the size; without it tiles_on would leave the
         // size without effect.
         EXPECT_EQ(p.params.tiles_on, 1);
         EXPECT_EQ(p.params.tile_width, 512);
         EXPECT_EQ(p.params.tile_height, 256);
       }},
      {"progression takes four characters", io({"-p", "CPRLX"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.prog_order, TKW_PROG_CPRL); }},
      {"subsampling", io({"-s", "2,3"}), 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.subsampling_x, 2);
         EXPECT_EQ(p.params.subsampling_y, 3);
       }},
      {"progression changes", io({"-POC", "T1=0,0,1,5,3,CPRL/T1=5,0,1,6,3,RPCL"}), 0, "", "",
       [](const Parsed &p) {
         // Asserted because the reference below needs a second entry.
         ASSERT_EQ(p.params.num_pocs, 2);
         // The numbers of a change are, in order, resolution start, component start, layer end,
         // resolution end and component end. The second change, T1=5,0,1,6,3,RPCL, therefore
         // covers resolution 5 alone for all three components and one layer.
         const tkw_poc &second = p.params.pocs[1];
         EXPECT_EQ(second.tile, 1);
         EXPECT_EQ(second.res_start, 5);
         EXPECT_EQ(second.comp_start, 0);
         EXPECT_EQ(second.layer_end, 1);
         EXPECT_EQ(second.res_end, 6);
         EXPECT_EQ(second.comp_end, 3);
         // The name is kept as text beside its parsed value, and the two have to agree.
         EXPECT_STREQ(second.prog_order_name, "RPCL");
         EXPECT_EQ(second.prog_order, TKW_PROG_RPCL);
         EXPECT_EQ(p.params.pocs[0].prog_order, TKW_PROG_CPRL);
       }},
      {"a second -P starts again", io({"-P", progression_changes(3), "-P", "T2=0,0,1,5,3,PCRL"}), 0, "", "",
       [](const Parsed &p) {
         // One change remains of the three given first, and it sits at index 0, so the second list
         // starts again and is not appended. -P is another name for -POC.
         EXPECT_EQ(p.params.num_pocs, 1);
         EXPECT_EQ(p.params.pocs[0].tile, 2);
       }},
      {"thirty-two changes fit", io({"-POC", progression_changes(32)}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.num_pocs, 32); }},
      {"SOP and EPH", io({"-SOP", "-EPH"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.coding_style, TKW_CSTY_SOP | TKW_CSTY_EPH); }},
      {"SOP and EPH letters", io({"-S", "-E"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.coding_style, TKW_CSTY_SOP | TKW_CSTY_EPH); }},
      {"mode switches", io({"-M", "38"}), 0, "", "",
       [](const Parsed &p) {
         // 38 is 2 + 4 + 32, one bit for each of the three switches. Repeated options are combined
         // by bits, so 3, 1 and 2 together give 3 and not 6.
         EXPECT_EQ(p.params.mode_switches, TKW_MODE_RESET | TKW_MODE_RESTART | TKW_MODE_SEGMARK);
       }},
      {"mode switch above the six bits", io({"-M", "64"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.mode_switches, 0); }},
      {"repeated mode switches combine", io({"-M", "3", "-M", "1", "-M", "2"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.mode_switches, 3); }},
      {"index file", io({"-x", "idx.txt"}), 0, "", "",
       [](const Parsed &p) { EXPECT_STREQ(p.index_file_name, "idx.txt"); }},
      {"region of interest", io({"-ROI", "c=1,U=37"}), 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.roi_component, 1);
         // 37 is the largest shift allowed; 38 is in the refused table.
         EXPECT_EQ(p.params.roi_shift, 37);
       }},
      {"region of interest letter", io({"-R", "c=0,U=0"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.roi_component, 0); }},
      {"origins", io({"-T", "5,5", "-d", "10,10"}), 0, "", "",
       [](const Parsed &p) {
         // The tile origin may not lie beyond the image origin in either direction. Here 5 is
         // below 10; equal origins are accepted too, while 10 against 5 is refused.
         EXPECT_EQ(p.params.tile_origin_x, 5);
         EXPECT_EQ(p.params.image_origin_y, 10);
       }},
      {"irreversible", io({"-I"}), 0, "", "", [](const Parsed &p) { EXPECT_EQ(p.params.irreversible, 1); }},
      {"raw unsigned", io({"-F", "512,256,3,8,u"}, "in.raw"), 0, "\nRaw file parameters: 512,256,3,8 Unsigned\n", "",
       [](const Parsed &p) {
         // The fields follow the order of the -F list: width, height, components, bit depth and
         // sign. They belong to the raw record and not to the encoder parameters, as other input
         // formats carry their own geometry.
         EXPECT_EQ(p.raw.width, 512);
         EXPECT_EQ(p.raw.height, 256);
         EXPECT_EQ(p.raw.numcomps, 3);
         EXPECT_EQ(p.raw.precision, 8);
         EXPECT_EQ(p.raw.is_signed, 0);
       }},
      {"raw signed", io({"-F", "4,4,1,12,s"}, "in.raw"), 0, "\nRaw file parameters: 4,4,1,12 Signed\n", "",
       [](const Parsed &p) { EXPECT_EQ(p.raw.is_signed, 1); }},
      {"cinema 2K 24", io({"-cinema2K", "24"}), 0, "CINEMA 2K compliant codestream\n", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.cinema_mode, TKW_CINEMA_2K_24);
         EXPECT_EQ(p.params.profile, TKW_PROFILE_CINEMA_2K);
       }},
      {"cinema 2K 48 with layers", io({"-cinema2K", "48", "-r", "10,5"}), 0,
       "CINEMA 2K compliant codestream\n" + kDcWarning, "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.cinema_mode, TKW_CINEMA_2K_48);
         // The two layers take the profile back to the standard one while cinema_mode keeps its
         // value, so code that asks for the mode still sees a cinema run.
         EXPECT_EQ(p.params.profile, TKW_PROFILE_STD);
       }},
      {"cinema 4K", io({"-cinema4K"}), 0, "CINEMA 4K compliant codestream\n", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.cinema_mode, TKW_CINEMA_4K_24);
         EXPECT_EQ(p.params.profile, TKW_PROFILE_CINEMA_4K);
       }},
      {"tile-parts", io({"-TP", "R"}), 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.tile_parts_on, 1);
         // The letter is stored as a character. R, L and C are the ones accepted, and any other is
         // refused.
         EXPECT_EQ(p.params.tile_part_split, 'R');
       }},
      {"tile-parts letter", io({"-u", "C"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.tile_part_split, 'C'); }},
      {"comment, the later one kept", io({"-C", "first", "-C", "hello world"}), 0, "", "",
       [](const Parsed &p) { EXPECT_STREQ(p.params.comment, "hello world"); }},
      {"longest comment", io({"-C", std::string(65531, 'c')}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(std::strlen(p.params.comment), 65531u); }},
      {"jpip", io({"-jpip"}), 0, "", "", [](const Parsed &p) { EXPECT_EQ(p.params.jpip_index_on, 1); }},
      {"jpip letter", io({"-J"}), 0, "", "", [](const Parsed &p) { EXPECT_EQ(p.params.jpip_index_on, 1); }},
      {"error protection switched on", io({"-W", "h,p"}), 0, "Info: JPWL capabilities enabled\n", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.jpwl_on, 1);
         // A letter without a value selects method 1, for the main header and for packets alike.
         EXPECT_EQ(p.params.jpwl_mh_protection, 1);
         EXPECT_EQ(p.params.jpwl_packet_protection[0], 1);
       }},
      {"batch directory", {"-ImgDir", "dir", "-OutFor", "JP2"}, 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.folder.enabled, 1);
         EXPECT_STREQ(p.folder.dir_path, "dir");
         EXPECT_EQ(p.folder.out_format_given, 1);
         // The text is kept as typed, in capitals, while the output format below is recognised
         // without regard to case.
         EXPECT_STREQ(p.folder.out_format, "JP2");
         EXPECT_EQ(p.params.output_format, FILE_FORMAT_JP2);
       }},
      {"lone dash before a long name", {"-", "ImgDir", "d", "-OutFor", "j2k"}, 0, "", "",
       [](const Parsed &p) { EXPECT_STREQ(p.folder.dir_path, "d"); }},
      {"scan stops at a plain word", io({"stray", "-I"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.irreversible, 0); }},
      {"flag option drops a plain word", io({"-SOP", "plain", "-I"}), 0, "",
       "SOP: option does not require an argument. Ignoring plain\n",
       [](const Parsed &p) { EXPECT_EQ(p.params.irreversible, 1); }},
      {"longest path", {"-i", std::string(4091, 'p') + ".ppm", "-o", "out.j2k"}, 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(std::strlen(p.params.input_path), 4095u); }},
      {"tile origin equal to image origin", io({"-T", "7,7", "-d", "7,7"}), 0, "", "", kNoCheck},
  };
}

// Rows as in accepted_cases, with status 1, nothing on standard output and the complete message on
// standard error. Where a message comes from a check made after all options are read, such as -r
// together with -q, the options are valid one by one and only their combination is refused.
std::vector<CmdCase> refused_cases() {
  // 4092 letters and the four of ".ppm" make 4096, one more than the limit. The accepted table has
  // 4091 + 4 = 4095.
  const std::string too_long_path = std::string(4092, 'p') + ".ppm";
  return {
      {"codestream as input", {"-i", "a.j2k", "-o", "b.j2k"}, 1, "",
       "!! Unrecognized format for infile : a.j2k [accept only *.pnm, *.pgm, *.ppm, *.pgx, *png, *.bmp, *.tif, "
       "*.raw or *.tga] !!\n\n",
       kNoCheck},
      {"image as output", {"-o", "a.pgx"}, 1, "", "Unknown output format image a.pgx [only *.j2k, *.j2c or *.jp2]!! \n",
       [](const Parsed &p) { EXPECT_EQ(p.params.output_format, FILE_FORMAT_PGX); }},
      {"image format for a batch", {"-ImgDir", "d", "-OutFor", "bmp"}, 1, "",
       "Unknown output format image [only j2k, j2c, jp2]!! \n", kNoCheck},
      {"batch format with a slash", {"-ImgDir", "d", "-OutFor", "x/j2k"}, 1, "",
       "Error: -OutFor takes a format name of at most 50 characters without '/' !!\n", kNoCheck},
      {"batch format too long", {"-ImgDir", "d", "-OutFor", "j2k" + std::string(48, 'x')}, 1, "",
       "Error: -OutFor takes a format name of at most 50 characters without '/' !!\n", kNoCheck},
      {"more than a hundred rates", io({"-r", numbers(101)}), 1, "",
       "Error: more than 100 quality layers given with option -r !!\n", kNoCheck},
      {"more than a hundred psnr values", io({"-q", numbers(60), "-q", numbers(41)}), 1, "",
       "Error: more than 100 quality layers given with option -q !!\n", kNoCheck},
      {"matrix with too few values", io({"-n", "2", "-f", "2,[1,2,3,4]"}), 1, "",
       "!! Allocation matrix error (option -f) : each of the 2 layers needs 4 values from 0 to 99 !!\n", kNoCheck},
      {"matrix with too many values", io({"-n", "2", "-f", "1,[1,2,3,4,5]"}), 1, "",
       "!! Allocation matrix error (option -f) : each of the 1 layers needs 4 values from 0 to 99 !!\n", kNoCheck},
      {"matrix value above 99", io({"-n", "1", "-f", "1,[100]"}), 1, "",
       "!! Allocation matrix error (option -f) : each of the 1 layers needs 1 values from 0 to 99 !!\n", kNoCheck},
      {"matrix without layers", io({"-f", "0,[1]"}), 1, "",
       "!! Allocation matrix error (option -f) : the layer count must lie between 1 and 99 !!\n", kNoCheck},
      {"matrix count that is no number", io({"-f", "x"}), 1, "",
       "!! Allocation matrix error (option -f) : the layer count must lie between 1 and 99 !!\n", kNoCheck},
      {"resolutions changed after the matrix", io({"-n", "1", "-f", "1,[5]", "-n", "3"}), 1, "",
       "Error: option -n must come before option -f and stay unchanged after it !!\n", kNoCheck},
      {"no resolutions", io({"-n", "0"}), 1, "",
       "!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!\n", kNoCheck},
      {"too many resolutions", io({"-n", "34"}), 1, "",
       "!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!\n", kNoCheck},
      {"code-block too large", io({"-b", "64,128"}), 1, "", kCblkError, kNoCheck},
      {"code-block height missing", io({"-b", "32"}), 1, "", kCblkError,
       [](const Parsed &p) { EXPECT_EQ(p.params.cblk_height, 0); }},
      {"code-block too narrow", io({"-b", "2,512"}), 1, "", kCblkError, kNoCheck},
      {"precincts without brackets", io({"-c", "128,128"}), 1, "", kPrecinctError, kNoCheck},
      {"precinct bracket not closed", io({"-c", "[64,64"}), 1, "", kPrecinctError, kNoCheck},
      {"precinct list with a bad separator", io({"-c", "[64,64]x"}), 1, "", kPrecinctError, kNoCheck},
      {"precinct list ending in a comma", io({"-c", "[64,64],"}), 1, "", kPrecinctError, kNoCheck},
      {"more than thirty-three precincts", io({"-c", precinct_pairs(34)}), 1, "",
       "!! Too many precinct sizes (option -c) : at most 33 !!\n", kNoCheck},
      {"tile size zero", io({"-t", "0,5"}), 1, "",
       "!! Size of tile error (option -t) : width and height must be at least 1 !!\n", kNoCheck},
      {"tile height missing", io({"-t", "512"}), 1, "",
       "!! Size of tile error (option -t) : width and height must be at least 1 !!\n", kNoCheck},
      {"progression order in lower case", io({"-p", "lrcp"}), 1, "",
       "Unrecognized progression order [LRCP, RLCP, RPCL, PCRL, CPRL] !!\n", kNoCheck},
      {"subsampling with one number", io({"-s", "2"}), 1, "", "'-s' sub-sampling argument error !  [-s dx,dy]\n",
       kNoCheck},
      {"subsampling zero", io({"-s", "0,1"}), 1, "",
       "'-s' sub-sampling argument error !  [-s dx,dy with 1 <= dx,dy <= 255]\n", kNoCheck},
      {"subsampling above a byte", io({"-s", "1,256"}), 1, "",
       "'-s' sub-sampling argument error !  [-s dx,dy with 1 <= dx,dy <= 255]\n", kNoCheck},
      {"more than thirty-two changes", io({"-POC", progression_changes(33)}), 1, "",
       "!! Too many progression order changes (option -POC) : at most 32 !!\n", kNoCheck},
      {"change with an unknown order", io({"-POC", "T1=0,0,1,5,3,ABCD/T1=5,0,1,6,3,XYZW"}), 1, "",
       "Unrecognized progression order in option -P (POC n 1) [LRCP, RLCP, RPCL, PCRL, CPRL] !!\n", kNoCheck},
      {"an unknown order ends the parse at once", io({"-POC", "T1=0,0,1,5,3,LRCP/T1=5,0,1,6,3,ABCD", "-n", "0"}), 1,
       "", "Unrecognized progression order in option -P (POC n 2) [LRCP, RLCP, RPCL, PCRL, CPRL] !!\n", kNoCheck},
      {"region of interest without shift", io({"-ROI", "c=0"}), 1, "", "ROI error !! [-ROI c='compno',U='shift']\n",
       kNoCheck},
      {"region of interest shift above 37", io({"-ROI", "c=0,U=38"}), 1, "",
       "ROI error !! [-ROI c='compno',U='shift' with 0 <= shift <= 37]\n", kNoCheck},
      {"image origin with one number", io({"-d", "5"}), 1, "",
       "-d 'coordonnate of the reference grid' argument error !! [-d x0,y0]\n", kNoCheck},
      {"tile origin with one number", io({"-T", "5"}), 1, "", "-T 'tile offset' argument error !! [-T X0,Y0]",
       kNoCheck},
      {"tile origin beyond the image origin", io({"-T", "10,10", "-d", "5,5"}), 1, "",
       "Error: Tile offset dimension is unnappropriate --> TX0(10)<=IMG_X0(5) TYO(10)<=IMG_Y0(5) \n", kNoCheck},
      {"raw geometry incomplete", io({"-F", "512,512"}, "in.raw"), 1, "", kRawBlock, kNoCheck},
      {"raw with a negative width", io({"-F", "512,-1,3,8,u"}, "in.raw"), 1, "",
       "\nError: invalid raw image parameters: negative values or more than 16384 components\n" + kRawBlockTail,
       kNoCheck},
      {"raw with too many components", io({"-F", "512,512,16385,8,u"}, "in.raw"), 1, "",
       "\nError: invalid raw image parameters: negative values or more than 16384 components\n" + kRawBlockTail,
       kNoCheck},
      {"raw sign unknown", io({"-F", "512,512,3,8,x"}, "in.raw"), 1, "",
       "\nError: invalid raw image parameters: Unknown sign of raw file\n" + kRawBlockTail, kNoCheck},
      {"raw input without geometry", io({}, "in.raw"), 1, "", kRawBlock, kNoCheck},
      {"cinema frame rate", io({"-cinema2K", "30"}), 1, "", "Incorrect value!! must be 24 or 48\n", kNoCheck},
      {"cinema frame rate no number", io({"-cinema2K", "fast"}), 1, "", "Incorrect value!! must be 24 or 48\n",
       kNoCheck},
      {"tile-part letter", io({"-TP", "X"}), 1, "", "Unrecognized tile-part division [R, L, C] !!\n", kNoCheck},
      {"comment too long", io({"-C", std::string(65532, 'c')}), 1, "",
       "Error: the comment of option -C is longer than 65531 characters, too long for a COM marker !!\n", kNoCheck},
      {"input path too long", {"-i", too_long_path, "-o", "out.j2k"}, 1, "",
       "Error: the path given with -i is longer than 4095 characters !!\n", kNoCheck},
      {"output path too long", {"-o", std::string(4092, 'o') + ".j2k"}, 1, "",
       "Error: the path given with -o is longer than 4095 characters !!\n", kNoCheck},
      {"index path too long", io({"-x", std::string(4096, 'x')}), 1, "",
       "Error: the path given with -x is longer than 4095 characters !!\n", kNoCheck},
      {"directory path too long", {"-ImgDir", std::string(4096, 'd')}, 1, "",
       "Error: the path given with -ImgDir is longer than 4095 characters !!\n", kNoCheck},
      {"rates with psnr", io({"-r", "10", "-q", "30"}), 1, "", "Error: options -r -q and -f cannot be used together !!\n",
       kNoCheck},
      {"rates with matrix", io({"-r", "10", "-n", "1", "-f", "1,[3]"}), 1, "",
       "Error: options -r -q and -f cannot be used together !!\n", kNoCheck},
      {"batch with an input", {"-ImgDir", "d", "-OutFor", "j2k", "-i", "a.ppm"}, 1, "",
       "Error: options -ImgDir and -i cannot be used together !!\n", kNoCheck},
      {"batch without a format", {"-ImgDir", "d"}, 1, "",
       "Error: When -ImgDir is used, -OutFor <FORMAT> must be used !!\n"
       "Only one format allowed! Valid formats are j2k and jp2!!\n",
       kNoCheck},
      {"batch with an output", {"-ImgDir", "d", "-OutFor", "j2k", "-o", "a.j2k"}, 1, "",
       "Error: options -ImgDir and -o cannot be used together !!\n"
       "Specify OutputFormat using -OutFor<FORMAT> !!\n",
       kNoCheck},
      {"no options", {}, 1, "", kExample, kNoCheck},
      {"input without output", {"-i", "a.ppm"}, 1, "", kExample, kNoCheck},
      {"unknown letter", io({"-z"}), 1, "", "Invalid option z\n" + kCommandLineNotValid, kNoCheck},
      {"attached argument", io({"-r20"}), 1, "", "Invalid option r20\n" + kCommandLineNotValid, kNoCheck},
      {"argument missing at the end", io({"-x"}), 1, "", "x: option requires an argument\n" + kCommandLineNotValid,
       kNoCheck},
      {"long argument missing at the end", io({"-POC"}), 1, "",
       "POC: option requires an argument \n" + kCommandLineNotValid, kNoCheck},
      {"colon word", io({"-:"}), 1, "", "Invalid option :\n" + kCommandLineNotValid, kNoCheck},
      {"lone dash before an empty word", io({"-", ""}), 1, "", "Invalid option \n" + kCommandLineNotValid, kNoCheck},
      {"first refusal ends the parse", io({"-p", "XXXX", "-n", "0"}), 1, "",
       "Unrecognized progression order [LRCP, RLCP, RPCL, PCRL, CPRL] !!\n", kNoCheck},
  };
}

TEST(EncoderCommandLine, AcceptedCases) { run_command_line_cases(accepted_cases(), parse); }

TEST(EncoderCommandLine, RefusedCases) { run_command_line_cases(refused_cases(), parse); }

// The tile of a change: -1 for every tile, else 1 to 65535, the most tiles an
// image can have.
TEST(EncoderCommandLine, ProgressionChangeTiles) {
  // One text for all the refused tiles. It names the position of the change in the list, here 1,
  // counted from 1.
  const std::string refusal =
      "!! Progression order change error (option -POC, change 1) : the tile must be -1 (every tile) or lie between 1 "
      "and 65535 !!\n";
  // Both ends of the range, and -1, the one value outside it that has a meaning of its own.
  const std::vector<std::pair<std::string, int32_t>> accepted = {{"T-1", -1}, {"T1", 1}, {"T65535", 65535}};
  for (const auto &[tile, number] : accepted) {
    SCOPED_TRACE(tile);
    Parsed parsed;
    parse(parsed, io({"-POC", tile + "=0,0,1,5,3,LRCP"}));
    EXPECT_EQ(parsed.status, 0);
    // Asserted because the next line reads the first change.
    ASSERT_EQ(parsed.params.num_pocs, 1);
    EXPECT_EQ(parsed.params.pocs[0].tile, number);
  }
  // The values just outside the range and the two ends of 32 bits. All of them fit an int32_t, so
  // they are read as numbers and have to be stopped by the range check.
  for (const char *tile : {"T0", "T65536", "T-2", "T2147483647", "T-2147483648"}) {
    SCOPED_TRACE(tile);
    Parsed parsed;
    parse(parsed, io({"-POC", std::string(tile) + "=0,0,1,5,3,LRCP"}));
    EXPECT_EQ(parsed.status, 1);
    EXPECT_EQ(parsed.streams.err, refusal);
  }
}

// Numbers beyond 32 bits (2^32 + n would wrap to n) are refused with the
// option's message, or change nothing where a text that is no number does not.
TEST(EncoderCommandLine, NumbersBeyondThirtyTwoBits) {
  // The message for a change whose range is wrong. The layer end of its case, 4294967297, would
  // wrap to 1 and then be valid.
  const std::string change_range =
      "!! Progression order change error (option -POC, change 1) : it needs 0 <= resolution start < resolution end "
      "<= 33, 0 <= component start < component end <= 16384 and 1 <= layer end <= 65535 !!\n";
  // The numbers are chosen so that wrapping would give something valid: 4294967360 is 2^32 + 64, a
  // good code-block width, and 4294967320 is 2^32 + 24, a good frame rate. A parser that cut them
  // to 32 bits would therefore accept the row and fail the test. The value of 23 digits is beyond
  // 64 bits as well.
  const std::vector<CmdCase> cases = {
      {"-n", io({"-n", "4294967297"}), 1, "",
       "!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!\n", kNoCheck},
      {"-n far beyond", io({"-n", "99999999999999999999999"}), 1, "",
       "!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!\n", kNoCheck},
      {"-b", io({"-b", "4294967360,64"}), 1, "", kCblkError, kNoCheck},
      {"-c", io({"-c", "[64,4294967360]"}), 1, "",
       "!! Precinct size error (option -c) : width and height from 1 to 32768 !!\n", kNoCheck},
      {"-t", io({"-t", "4294967297,64"}), 1, "",
       "!! Size of tile error (option -t) : width and height must be at least 1 !!\n", kNoCheck},
      {"-s", io({"-s", "1,4294967298"}), 1, "",
       "'-s' sub-sampling argument error !  [-s dx,dy with 1 <= dx,dy <= 255]\n", kNoCheck},
      {"-ROI", io({"-ROI", "c=0,U=4294967297"}), 1, "", "ROI error !! [-ROI c='compno',U='shift']\n", kNoCheck},
      {"-ROI component", io({"-ROI", "c=4294967296,U=1"}), 1, "", "ROI error !! [-ROI c='compno',U='shift']\n",
       kNoCheck},
      {"-d", io({"-d", "4294967301,0"}), 1, "",
       "-d 'coordonnate of the reference grid' argument error !! [-d x0,y0]\n", kNoCheck},
      {"-T", io({"-T", "0,4294967296"}), 1, "", "-T 'tile offset' argument error !! [-T X0,Y0]", kNoCheck},
      {"-F", io({"-F", "4294967297,1,1,8,u"}, "in.raw"), 1, "", kRawBlock, kNoCheck},
      {"-cinema2K", io({"-cinema2K", "4294967320"}), 1, "", "Incorrect value!! must be 24 or 48\n", kNoCheck},
      {"-f layer count", io({"-n", "1", "-f", "4294967297,[1]"}), 1, "",
       "!! Allocation matrix error (option -f) : the layer count must lie between 1 and 99 !!\n", kNoCheck},
      {"-f value", io({"-n", "2", "-f", "1,[4294967297,1,1,1]"}), 1, "",
       "!! Allocation matrix error (option -f) : each of the 1 layers needs 4 values from 0 to 99 !!\n", kNoCheck},
      {"-POC layer end", io({"-POC", "T1=0,0,4294967297,6,3,LRCP"}), 1, "", change_range, kNoCheck},
      {"-POC tile", io({"-POC", "T4294967297=0,0,1,6,3,LRCP"}), 1, "",
       "!! Progression order change error (option -POC, change 1) : the tile must be -1 (every tile) or lie between "
       "1 and 65535 !!\n",
       kNoCheck},
      {"-M changes nothing", io({"-M", "4294967297"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.mode_switches, 0); }},
      {"-M after a number still adds", io({"-M", "4294967297", "-M", "2"}), 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.mode_switches, TKW_MODE_RESET); }},
      {"the largest numbers stay",
       io({"-t", "2147483647,2147483647", "-T", "2147483647,2147483647", "-d", "2147483647,2147483647"}), 0, "", "",
       [](const Parsed &p) {
         // 2^31 - 1 is the largest number kept as it is. The tile and image origins are equal
         // here, so the check of one against the other passes too.
         EXPECT_EQ(p.params.tile_width, 2147483647);
         EXPECT_EQ(p.params.tile_origin_x, 2147483647);
         EXPECT_EQ(p.params.image_origin_y, 2147483647);
       }},
  };
  run_command_line_cases(cases, parse);
}

// The tile grid of -t on the image read: at most 65535 tiles, counted from
// the tile origin; the library refuses the same grids on its own.
TEST(EncoderCommandLine, TileGridOfTheImage) {
  // A row names the image, the options put on it and the exact refusal. 255 * 257 is 65535, the
  // last grid accepted, and 256 * 256 is the first one refused. Partial tiles round up: 1000 / 3
  // gives 334 columns and 1000 / 4 gives 250 rows, together 83500.
  struct Case {
    const char *name;
    // The row with more numbers moves the image one column to the right of the tile origin. Tiles
    // two wide then reach to 257 / 2, rounded up to 129 columns, and 129 * 510 is 65790; the same
    // image placed at the tile origin needs 128 * 510 = 65280 and passes.
    ImageShape shape;
    std::string options;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"no tiles", {256, 256}, "", ""},
      {"65535 tiles", {255, 257}, "-t 1,1", ""},
      {"65536 tiles", {256, 256}, "-t 1,1",
       "!! Size of tile error (option -t) : tiles of 1 x 1 cut the image of 256 x 256 into 65536 tiles, more than "
       "65535 !!\n"},
      {"an image at the tile origin", {256, 510}, "-t 2,1", ""},
      {"tiles counted from the tile origin", {256, 510, 1, 8, 0, 1, 1, 1, 0}, "-t 2,1 -T 0,0",
       "!! Size of tile error (option -t) : tiles of 2 x 1 cut the image of 256 x 510 into 65790 tiles, more than "
       "65535 !!\n"},
      {"a partial tile counts", {1000, 1000}, "-t 3,4",
       "!! Size of tile error (option -t) : tiles of 3 x 4 cut the image of 1000 x 1000 into 83500 tiles, more than "
       "65535 !!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = make_image(c.shape);
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    // The options are applied before the check because the grid depends on them and on the image
    // together, which is why the command line parser alone cannot refuse it.
    ASSERT_TRUE(apply_options(params, c.options, image.get()));
    bool accepted = false;
    const CapturedStreams streams = capture_streams([&] { accepted = enc_check_image_options(&params, image.get()); });
    // An empty refusal text stands for acceptance, so the row needs no separate flag.
    EXPECT_EQ(accepted, c.refusal.empty());
    EXPECT_EQ(streams.err, c.refusal);
    // What follows is about refused grids only: the library has to refuse them as well when it is
    // called without the program's check.
    if (accepted) continue;
    MessageLog log;
    compressor_handle codec(tkw_create_compressor(TKW_CODEC_J2K));
    // Attached before the setup, because the error is reported while tkw_setup_encoder runs. The
    // test looks for that message and does not use the result of the call.
    log.attach(codec.get());
    tkw_setup_encoder(codec.get(), &params, image.get());
    EXPECT_TRUE(any_message_contains(log.errors, "The tile grid gives no tile or more than 65535 tiles\n"));
  }
}

TEST(EncoderCommandLine, HelpPrintsTheUsageTextAndStops) {
  Parsed parsed;
  // Options are handled from left to right. -I stands before -h and takes effect, while the
  // unknown -z after it is never reached, so no error is printed.
  parse(parsed, {"-I", "-h", "-z"});
  // Help ends the parse with the same status as a refusal, although nothing is wrong and standard
  // error is empty; the caller only has to stop.
  EXPECT_EQ(parsed.status, 1);
  EXPECT_EQ(parsed.streams.err, "");
  EXPECT_EQ(parsed.params.irreversible, 1);
  // The text is printed a second time on its own and compared, so this test stays valid when the
  // wording changes.
  const CapturedStreams usage = capture_streams(enc_print_usage);
  EXPECT_EQ(parsed.streams.out, usage.out);
}

TEST(EncoderCommandLine, ProgressionFromName) {
  // Only the first four characters count, so CPRLX is CPRL. Lower case, a name of three letters
  // and the empty text all give TKW_PROG_UNKNOWN, which the option code turns into its error.
  const std::vector<std::pair<const char *, tkw_prog_order>> cases = {
      {"LRCP", TKW_PROG_LRCP}, {"RLCP", TKW_PROG_RLCP}, {"RPCL", TKW_PROG_RPCL},     {"PCRL", TKW_PROG_PCRL},
      {"CPRL", TKW_PROG_CPRL}, {"CPRLX", TKW_PROG_CPRL}, {"lrcp", TKW_PROG_UNKNOWN}, {"LRC", TKW_PROG_UNKNOWN},
      {"", TKW_PROG_UNKNOWN},
  };
  for (const auto &[name, order] : cases) EXPECT_EQ(enc_progression_from_name(name), order) << name;
}

TEST(EncoderCommandLine, ParsesAgainInTheSameProcess) {
  // Scanning options in the getopt manner keeps its position between calls. If that position were
  // not reset at the start of a parse, the second run would begin behind the last word and miss
  // the 4 resolutions.
  for (int run = 0; run < 3; ++run) {
    Parsed parsed;
    parse(parsed, io({"-I", "-n", "4"}));
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.params.num_resolutions, 4);
    EXPECT_EQ(parsed.params.jpwl_on, 0);
  }
}

}  // namespace

namespace {

size_t count_occurrences(const std::string &text, const std::string &piece) {
  size_t count = 0;
  // The search moves on by one character after each hit, so overlapping hits would count
  // separately; the pieces searched for below cannot overlap themselves.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(EncoderUsage, TextGoesToStandardOutputOnly) {
  const CapturedStreams usage = capture_streams(enc_print_usage);
  const std::string &text = usage.out;
  EXPECT_EQ(usage.err, "");
  // rfind with position 0 can match at the very start only, so a result of 0 means that the text
  // begins with this piece.
  EXPECT_EQ(text.rfind(
                "HELP for twcompress\n----\n\n- the -h option displays this help information on screen\n\n"
                "List of parameters for the JPEG 2000 + JPWL encoder:\n\nREMARKS:\n---------\n\n",
                0),
            0u);
  // The last 22 characters are exactly the length of the expected ending, so nothing may be
  // printed after it.
  EXPECT_EQ(text.substr(text.size() - 22), "\nMaxDisto\nTotalDisto\n\n");
  // Formatted output: the ROI lines show single percent signs, the list sizes 16.
  EXPECT_NE(text.find("-ROI         : c=%d,U=%d : quantization indices upshifted \n"
                      "               for component c=%d [%d = 0,1,2]\n"
                      "               with a value of U=%d [0 <= %d <= 37] (i.e. -ROI c=0,U=25) \n"),
            std::string::npos);
  // The two on each of the three ROI lines above are all there are. A doubled sign left
  // unformatted, or a new one elsewhere, changes the count.
  EXPECT_EQ(count_occurrences(text, "%"), 6u);
  // One for each of the three lists that -W fills: tile-part headers, packets and sensitivity. The
  // number has to agree with the 16 entries that the parser keeps.
  EXPECT_EQ(count_occurrences(text, "(max. 16 specs)\n"), 3u);
  EXPECT_NE(text.find("-h           : display the help information \n \n"), std::string::npos);
  EXPECT_NE(text.find("-TP          : devide packets of every tile into tile-parts (-TP R) [R, L, C]\n"),
            std::string::npos);
  // The parser takes -f and -C, but the usage text has no block for them, and this pins that
  // state.
  EXPECT_EQ(text.find("\n-f "), std::string::npos);
  EXPECT_EQ(text.find("\n-C "), std::string::npos);
}

TEST(EncoderUsage, OptionBlocksInOrder) {
  const std::string text = capture_streams(enc_print_usage).out;
  // The openings of the blocks and some lines from within them, in the order they are printed.
  // Most begin with a line break, so an option named inside a sentence is not taken for the start
  // of its block.
  const std::vector<std::string> first_lines = {
      "\n-ImgDir      : Image file Directory path (example ../Images) \n",
      "\n-OutFor \n    REQUIRED only if -ImgDir is used\n",
      "\n-i           : source file  (-i source.pnm also *pbm, *.pgm, *.ppm, *.pam, *.pgx, *png, *.bmp, *.tif, "
      "*.raw, *.tga) \n",
      "\n-o           : destination file (-o dest.j2k or .jp2) \n\nOptional Parameters:\n",
      "\n-cinema2K    : Digital Cinema 2K profile compliant codestream for 2K resolution.(-cinema2k 24 or 48) \n",
      "\n-cinema4K    : Digital Cinema 4K profile compliant codestream for 4K resolution \n",
      "\n-r           : different compression ratios for successive layers (-r 20,10,5)\n ",
      "\n\n               (options -r and -q cannot be used together)\n \n",
      "\n-q           : different psnr for successive layers (-q 30,40,50) \n "
      "               (options -r and -q cannot be used together)\n \n",
      "\n-n           : number of resolutions (-n 3) \n\n",
      "\n-b           : size of code block (-b 32,32) \n\n",
      "\n-c           : size of precinct (-c 128,128) \n\n",
      "\n-t           : size of tile (-t 512,512) \n\n",
      "\n-p           : progression order (-p LRCP) [LRCP, RLCP, RPCL, PCRL, CPRL] \n\n",
      "\n-s           : subsampling factor (-s 2,2) [-s X,Y] \n",
      "\n-POC         : Progression order change (-POC T1=0,0,1,5,3,CPRL/T1=5,0,1,6,3,CPRL) \n"
      "      Example: T1=0,0,1,5,3,CPRL \n",
      "\n-SOP         : write SOP marker before each packet \n\n",
      "\n-EPH         : write EPH marker after each header packet \n\n",
      "\n-M           : mode switch (-M 3) [1=BYPASS(LAZY) 2=RESET 4=RESTART(TERMALL)\n"
      "                 8=VSC 16=ERTERM(SEGTERM) 32=SEGMARK(SEGSYM)] \n",
      "                 ex: RESTART(4) + RESET(2) + SEGMARK(32) = -M 38\n\n",
      "\n-x           : create an index file *.Idx (-x index_name.Idx) \n\n",
      "\n-d           : offset of the origin of the image (-d 150,300) \n\n",
      "\n-T           : offset of the origin of the tiles (-T 100,75) \n\n",
      "\n-I           : use the irreversible DWT 9-7 (-I) \n\n",
      "\n-F           : characteristics of the raw input image\n",
      "\n-jpip        : write jpip codestream index box in JP2 output file\n"
      "               NOTICE: currently supports only RPCL order\n\n",
      "\n-W           : adoption of JPWL (Part 11) capabilities (-W params)\n",
      "\n                 h selects the header error protection (EPB): 'type' can be\n",
      "\n                 p selects the packet error protection (EEP/UEP with EPBs)\n",
      "\n                 s enables sensitivity data insertion (ESD): 'method' can be\n",
      "\n                 g determines the addressing mode: <range> can be\n"
      "                   [0=PACKET 1=BYTE RANGE 2=PACKET RANGE]\n\n",
      "\n                 a determines the size of data addressing: <addr> can be\n",
      "\n                 z determines the size of sensitivity values: <size> can be\n",
      "                   h,h0=64,h3=16,h5=32,p0=78,p0:24=56,p1,p3:0=0,p3:20=32,s=0,\n"
      "                     s0=6,s3=-1,a=0,g=1,z=1\n",
      "                       h,s,p\n",
      "\n                 N.B.: use the following recommendations when specifying\n",
      "\nIMPORTANT:\n-----------\n\nThe index file has the structure below:\n"
      "---------------------------------------\n\nImage_height Image_width\n",
      "Main_header_end_position\nCodestream_size\n\nINFO ON TILES\n"
      "tileno start_pos end_hd end_tile nbparts disto nbpix disto/nbpix\n",
      "TILE 0 DETAILS\npart_nb tileno num_packs start_pos end_tph_pos end_pos\n",
      "Progression_string\npack_nb tileno layno resno compno precno start_pos end_ph_pos end_pos disto\n",
  };
  size_t position = 0;
  for (const std::string &line : first_lines) {
    // Each search starts behind the beginning of the previous hit, so a block that moved ahead of
    // its predecessor is not found.
    const size_t found = text.find(line, position);
    EXPECT_NE(found, std::string::npos) << line;
    // One character further and not behind the whole piece, because the line break that ends one
    // piece may be the one that begins the next. When a piece is not found the position stays, so
    // one failure does not bring down all the later ones.
    if (found != std::string::npos) position = found + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------- the -W language

namespace {

using Specs = std::vector<std::vector<int32_t>>;

// The filled entries of the tile-part header, packet and sensitivity lists.
Specs header_specs(const tkw_encoder_params &p) {
  Specs specs;
  // A tile number of -1 marks the first unused entry. The bound is tested first, because a full
  // list of 16 has no such mark and the next index would lie outside the array.
  for (int i = 0; i < TKW_JPWL_MAX_SPECS && p.jpwl_tph_tiles[i] != -1; ++i)
    specs.push_back({p.jpwl_tph_tiles[i], p.jpwl_tph_protection[i]});
  return specs;
}
Specs packet_specs(const tkw_encoder_params &p) {
  Specs specs;
  // An entry is the tile-part, the first packet it applies to and the method, so p3:20=32 reads as
  // {3, 20, 32}.
  for (int i = 0; i < TKW_JPWL_MAX_SPECS && p.jpwl_packet_tiles[i] != -1; ++i)
    specs.push_back({p.jpwl_packet_tiles[i], p.jpwl_packet_first[i], p.jpwl_packet_protection[i]});
  return specs;
}
Specs sensitivity_specs(const tkw_encoder_params &p) {
  Specs specs;
  // The end is marked by the tile number and not by the method, because -1 is a valid sensitivity
  // method, as in s3=-1.
  for (int i = 0; i < TKW_JPWL_MAX_SPECS && p.jpwl_tph_sens_tiles[i] != -1; ++i)
    specs.push_back({p.jpwl_tph_sens_tiles[i], p.jpwl_tph_sens_methods[i]});
  return specs;
}

// Printed once for each -W that is accepted, so the case with two of them expects it twice.
constexpr const char *ENABLED = "Info: JPWL capabilities enabled\n";

TEST(ErrorProtectionOptions, AcceptedTokens) {
  // Tokens are read from left to right, and for single values the later one wins. Packet specs
  // have a special rule: p without a number sets the default in the first entry, and the first
  // numbered spec takes that entry over, so p=16,p2=32 leaves {2, 0, 32} alone. An unknown letter
  // is skipped, yet error protection is still switched on.
  const std::vector<CmdCase> cases = {
      {"h,s,p", io({"-W", "h,s,p"}), 0, ENABLED, "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.jpwl_on, 1);
         EXPECT_EQ(p.params.jpwl_mh_protection, 1);
         // The bare p stands as tile-part 0 from packet 0 with method 1, the same shape as a
         // numbered spec.
         EXPECT_EQ(packet_specs(p.params), (Specs{{0, 0, 1}}));
         EXPECT_EQ(p.params.jpwl_mh_sens_method, 0);
         // The token s sets this size to 2 on its own. That is why z=1,s ends with 2 and s,z=1
         // with 1.
         EXPECT_EQ(p.params.jpwl_sens_size, 2);
         // No -x is given here, so -W supplies a name for the index. A name from -x stays in force
         // whether it comes before or after -W.
         EXPECT_STREQ(p.index_file_name, "jpwl_index_privatefilename");
       }},
      {"the usage text's example",
       io({"-W", "h,h0=64,h3=16,h5=32,p0=78,p0:24=56,p1,p3:0=0,p3:20=32,s=0,s0=6,s3=-1,a=0,g=1,z=1"}), 0, ENABLED, "",
       [](const Parsed &p) {
         EXPECT_EQ(header_specs(p.params), (Specs{{0, 64}, {3, 16}, {5, 32}}));
         // Left out parts have defaults: p0=78 starts at packet 0, and p1 starts at packet 0 with
         // method 1. One tile-part may appear more than once with different first packets, and the
         // order of the tokens is kept.
         EXPECT_EQ(packet_specs(p.params), (Specs{{0, 0, 78}, {0, 24, 56}, {1, 0, 1}, {3, 0, 0}, {3, 20, 32}}));
         EXPECT_EQ(sensitivity_specs(p.params), (Specs{{0, 6}, {3, -1}}));
         // The bare h belongs to the main header and does not use an entry of the tile-part list,
         // which starts with h0=64.
         EXPECT_EQ(p.params.jpwl_mh_protection, 1);
         EXPECT_EQ(p.params.jpwl_mh_sens_method, 0);
         EXPECT_EQ(p.params.jpwl_sens_addr_size, 0);
         EXPECT_EQ(p.params.jpwl_sens_range, 1);
         // The z=1 at the end replaces the size that s=0 set before it.
         EXPECT_EQ(p.params.jpwl_sens_size, 1);
       }},
      {"a counted packet spec takes the default's entry", io({"-W", "p=16,p2=32"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(packet_specs(p.params), (Specs{{2, 0, 32}})); }},
      {"h3=abc reads as h3", io({"-W", "h3=abc"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(header_specs(p.params), (Specs{{3, 1}})); }},
      {"bare z", io({"-W", "z"}), 0, ENABLED, "", [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_sens_size, 1); }},
      {"s3", io({"-W", "s3"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(sensitivity_specs(p.params), (Specs{{3, 0}})); }},
      {"an unknown letter is ignored", io({"-W", "q=5"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_on, 1); }},
      {"the edges of the methods", io({"-W", "h=37,h1=128,h2=0,p4:7=32"}), 0, ENABLED, "",
       [](const Parsed &p) {
         // h without a number takes its value for the main header, while h1 and h2 go into the
         // list. 37 and 128 are the ends of the two ranges of methods accepted for headers here,
         // and 0 is accepted as well.
         EXPECT_EQ(p.params.jpwl_mh_protection, 37);
         EXPECT_EQ(header_specs(p.params), (Specs{{1, 128}, {2, 0}}));
         EXPECT_EQ(packet_specs(p.params), (Specs{{4, 7, 32}}));
       }},
      {"later tokens overwrite: z=1,s", io({"-W", "z=1,s"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_sens_size, 2); }},
      {"later tokens overwrite: s,z=1", io({"-W", "s,z=1"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_sens_size, 1); }},
      {"a second -W appends to the lists", io({"-W", "h1=16", "-W", "h2=32,,a=4"}), 0, std::string(ENABLED) + ENABLED, "",
       [](const Parsed &p) {
         // The second option goes on after the first entry, and the empty token between its two
         // commas is passed over.
         EXPECT_EQ(header_specs(p.params), (Specs{{1, 16}, {2, 32}}));
         EXPECT_EQ(p.params.jpwl_sens_addr_size, 4);
       }},
      {"-x after -W names the index file", io({"-W", "h", "-x", "idx.txt"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_STREQ(p.index_file_name, "idx.txt"); }},
      {"-x before -W is kept", io({"-x", "idx.txt", "-W", "h"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_STREQ(p.index_file_name, "idx.txt"); }},
      {"a tile-part number beyond 32 bits is held, not wrapped", io({"-W", "h99999999999=16"}), 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(header_specs(p.params), (Specs{{2147483647, 16}})); }},
  };
  run_command_line_cases(cases, parse);
}

TEST(ErrorProtectionOptions, RefusedTokens) {
  // Pairs of a token and its message, which shows the number as it was read: 99999999999 appears
  // as 2147483647, since large numbers are held at the limit and not wrapped. With h-1=3 both
  // parts are unusable, and the message is about the method.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hx", "ERROR -> invalid protection method selection = hx\n"},
      {"h=33", "ERROR -> invalid main header protection method h = 33\n"},
      {"h=129", "ERROR -> invalid main header protection method h = 129\n"},
      {"h=99999999999", "ERROR -> invalid main header protection method h = 2147483647\n"},
      {"h2=2", "ERROR -> invalid tile part header protection method h = 2\n"},
      {"h-2=16", "ERROR -> invalid tile part number on protection method t = -2\n"},
      {"h-1=3", "ERROR -> invalid tile part header protection method h = 3\n"},
      {"h-4", "ERROR -> invalid tile part number on protection method t = -4\n"},
      {"p=36", "ERROR -> invalid default packet protection method p = 36\n"},
      {"p2=17", "ERROR -> invalid packet protection method p = 17\n"},
      {"p-1:3=16", "ERROR -> invalid tile part number on protection method p = -1\n"},
      {"p1:-3", "ERROR -> invalid packet number on protection method p = -3\n"},
      {"p:", "ERROR -> invalid protection method selection = p:\n"},
      {"s=8", "ERROR -> invalid main header sensitivity method s = 8\n"},
      {"s=-2", "ERROR -> invalid main header sensitivity method s = -2\n"},
      {"s1=9", "ERROR -> invalid tile part header sensitivity method s = 9\n"},
      {"s-1", "ERROR -> invalid tile part number on sensitivity method t = -1\n"},
      {"sz", "ERROR -> invalid sensitivity method selection = sz\n"},
      {"a=3", "ERROR -> invalid addressing size a = 3\n"},
      {"ab", "ERROR -> invalid addressing selection = ab\n"},
      {"z=3", "ERROR -> invalid sensitivity size z = 3\n"},
      {"zz", "ERROR -> invalid size selection = zz\n"},
      {"g=4", "ERROR -> invalid sensitivity range method g = 4\n"},
      {"g:", "ERROR -> invalid range selection = g:\n"},
  };
  for (const auto &[token, message] : cases) {
    SCOPED_TRACE(token);
    Parsed parsed;
    // A valid token stands on each side, so the parser has to get past the first one and stop at
    // the bad one before it reaches the last.
    parse(parsed, io({"-W", "h," + token + ",p"}));
    EXPECT_EQ(parsed.status, 1);
    EXPECT_EQ(parsed.streams.err, message);
    EXPECT_EQ(parsed.streams.out, "");
    // Protection is switched on only after the whole list has been read, so a bad token leaves it
    // off although h was valid, and the information line is not printed either.
    EXPECT_EQ(parsed.params.jpwl_on, 0);
  }
}

TEST(ErrorProtectionOptions, SixteenSpecsPerListAndFreshCountersForEachParse) {
  std::string tokens;
  // Seventeen specs for each of the three lists, one more than they hold, as in h0=16,p0,s0. The
  // comma at the very end leaves an empty token, which is ignored.
  for (int t = 0; t < 17; ++t) tokens += "h" + std::to_string(t) + "=16,p" + std::to_string(t) + ",s" + std::to_string(t) + ",";
  // If the positions in the lists were kept from one parse to the next, the second run would find
  // them full and its fresh record would stay empty.
  for (int run = 0; run < 2; ++run) {
    Parsed parsed;
    parse(parsed, io({"-W", tokens}));
    EXPECT_EQ(parsed.status, 0);
    const Specs headers = header_specs(parsed.params);
    // The seventeenth entry is dropped without an error, which is why the status above is 0.
    ASSERT_EQ(headers.size(), 16u);
    EXPECT_EQ(headers.front(), (std::vector<int32_t>{0, 16}));
    // The entries kept are the first sixteen, so number 15 is the last and number 16 is the one
    // dropped.
    EXPECT_EQ(headers.back(), (std::vector<int32_t>{15, 16}));
    EXPECT_EQ(packet_specs(parsed.params).size(), 16u);
    EXPECT_EQ(sensitivity_specs(parsed.params).size(), 16u);
  }
}

}  // namespace
