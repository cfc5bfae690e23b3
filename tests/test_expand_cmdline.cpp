/*
 * Checks how twexpand's command line is turned into decoder parameters, and what the user is told
 * when it is refused. Each table row pairs command words with the expected status, the exact
 * standard output and error text and, where wanted, a check of the stored values. parse runs
 * dec_parse_options with both streams captured and leaves everything in one Parsed, which the
 * row's check then reads. Help has its own test, because only parts of its long text are compared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline_support.h"
#include "expand_cmdline.h"

namespace {

// Status starts at -1, a value no case expects, so a parser that never ran cannot pass for a
// success (0) or a refusal (1).
struct Parsed {
  tkw_decoder_params params{};
  batch_folder folder{};
  // Zero-filled, so it reads as an empty string when no -x is given. A name of TKW_PATH_LEN
  // characters would leave no room for the terminating null, which is why the last table row
  // expects a refusal.
  char index_file_name[TKW_PATH_LEN] = {};
  int status = -1;
  CapturedStreams streams;

  // The defaults are set before parsing, so fields that no option touches hold them instead of
  // plain zeros.
  Parsed() { tkw_set_default_decoder_parameters(&params); }
  // folder starts zeroed, so this frees null when no -ImgDir was parsed. Pass Parsed by reference:
  // a copy would hold the same pointer and free it again.
  ~Parsed() { std::free(folder.dir_path); }
};

void parse(Parsed &parsed, const std::vector<std::string> &words) {
  ArgVector args(command_line("twexpand", words));
  parsed.streams = capture_streams(
      [&] { parsed.status = dec_parse_options(args.argc(), args.argv(), &parsed.params, &parsed.folder, parsed.index_file_name); });
}

using CmdCase = CommandLineCase<Parsed>;

// Expected on standard error, alone when there are no options and after the warning when -i lacks
// its argument.
const std::string usage_lines = "Example: twexpand -i image.j2k -o image.pgm\n    Try: twexpand -h\n";

TEST(DecoderCommandLine, TableOfCases) {
  const std::vector<CmdCase> cases = {
      {"single file", {"-i", "a.jpc", "-o", "a.PGM"}, 0, "", "",
       [](const Parsed &p) {
         // The .jpc extension counts as J2K, and .PGM is recognised in upper case while the path
         // itself stays as typed.
         EXPECT_EQ(p.params.input_format, FILE_FORMAT_J2K);
         EXPECT_EQ(p.params.output_format, FILE_FORMAT_PNM);
         EXPECT_STREQ(p.params.input_path, "a.jpc");
         EXPECT_STREQ(p.params.output_path, "a.PGM");
       }},
      {"reduce, layers and index", {"-i", "a.jp2", "-o", "a.bmp", "-r", "2", "-l", "3x", "-x", "idx.txt"}, 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.cp_reduce, 2);
         // "3x" gives 3: the digits in front count and the rest is ignored. A word without leading
         // digits, as in the next row, gives 0.
         EXPECT_EQ(p.params.max_layers, 3);
         EXPECT_STREQ(p.index_file_name, "idx.txt");
         EXPECT_EQ(p.params.input_format, FILE_FORMAT_JP2);
       }},
      {"reduce that is no number", {"-i", "a.jpt", "-o", "a.tga", "-r", "x"}, 0, "", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.cp_reduce, 0); }},
      {"input of an image format", {"-i", "a.pgx", "-o", "a.pgm"}, 1, "",
       "!! Unrecognized format for infile : a.pgx [accept only *.j2k, *.jp2, *.jpc or *.jpt] !!\n\n", nullptr},
      {"output of a codestream format", {"-i", "a.j2k", "-o", "b.j2k"}, 1, "",
       "Unknown output format image b.j2k [only *.pnm, *.pgm, *.ppm, *.pgx, *.bmp, *.tif, *.raw or *.tga]!! \n",
       nullptr},
      {"batch with PGM names files .ppm", {"-ImgDir", "dir", "-OutFor", "PGM"}, 0, "", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.folder.enabled, 1);
         EXPECT_STREQ(p.folder.dir_path, "dir");
         // The extension is not simply the -OutFor word in lower case: PGM gives ppm, whereas TGA
         // gives tga.
         EXPECT_STREQ(p.folder.out_format, "ppm");
       }},
      {"batch with TGA", {"-ImgDir", "dir", "-OutFor", "TGA"}, 0, "", "",
       [](const Parsed &p) { EXPECT_STREQ(p.folder.out_format, "tga"); }},
      {"batch with J2K refused", {"-ImgDir", "dir", "-OutFor", "J2K"}, 1, "",
       "Unknown output format image .J2K [only *.pnm, *.pgm, *.ppm, *.pgx, *.bmp, *.tif, *.raw or *.tga]!! \n", nullptr},
      {"batch and -i", {"-ImgDir", "dir", "-OutFor", "pgm", "-i", "a.j2k"}, 1, "",
       "Error: options -ImgDir and -i cannot be used together !!\n", nullptr},
      {"batch without -OutFor", {"-ImgDir", "dir"}, 1, "",
       "Error: When -ImgDir is used, -OutFor <FORMAT> must be used !!\n"
       "Only one format allowed! Valid format PGM, PPM, PNM, PGX, BMP, TIF, RAW and TGA!!\n",
       nullptr},
      {"batch and -o", {"-ImgDir", "dir", "-OutFor", "bmp", "-o", "a.bmp"}, 1, "",
       "Error: options -ImgDir and -o cannot be used together !!\n", nullptr},
      {"correction with components and tiles", {"-i", "a.j2k", "-o", "a.ppm", "-W", "c=4,t=16"}, 0,
       "JPWL correction capability activated\n- expecting 4 components\n", "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.jpwl_correct, 1);
         EXPECT_EQ(p.params.jpwl_expected_comps, 4);
         EXPECT_EQ(p.params.jpwl_max_tiles, 16);
       }},
      {"correction with bare c", {"-i", "a.j2k", "-o", "a.ppm", "-W", "c"}, 0,
       "JPWL correction capability activated\n- expecting 3 components\n", "", nullptr},
      {"correction with other tokens only", {"-i", "a.j2k", "-o", "a.ppm", "-W", "x=1"}, 0,
       "JPWL correction capability activated\n- expecting 3 components\n", "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_correct, 1); }},
      {"too many components", {"-i", "a.j2k", "-o", "a.ppm", "-W", "c=300"}, 1, "",
       "ERROR -> invalid number of components c = 300\n", nullptr},
      {"bad component token", {"-i", "a.j2k", "-o", "a.ppm", "-W", "cx"}, 1, "",
       "ERROR -> invalid components specified = cx\n", nullptr},
      {"too many tiles", {"-i", "a.j2k", "-o", "a.ppm", "-W", "t=9000"}, 1, "",
       "ERROR -> invalid number of tiles t = 9000\n", nullptr},
      {"numbers beyond 32 bits are held at their limit", {"-i", "a.j2k", "-o", "a.ppm", "-r", "4294967297", "-l",
       "99999999999"}, 0, "", "",
       [](const Parsed &p) {
         // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits. The next two rows use 2^32
         // + 3 and 2^32 + 16 for the same reason: cut short, they would look like an acceptable 3
         // components and 16 tiles.
         EXPECT_EQ(p.params.cp_reduce, 2147483647);
         EXPECT_EQ(p.params.max_layers, 2147483647);
       }},
      {"components beyond 32 bits", {"-i", "a.j2k", "-o", "a.ppm", "-W", "c=4294967299"}, 1, "",
       "ERROR -> invalid number of components c = 2147483647\n", nullptr},
      {"tiles beyond 32 bits", {"-i", "a.j2k", "-o", "a.ppm", "-W", "t=4294967312"}, 1, "",
       "ERROR -> invalid number of tiles t = 2147483647\n", nullptr},
      {"unknown option warns and goes on", {"-z", "-i", "a.j2k", "-o", "a.ppm"}, 0, "",
       "Invalid option z\nWARNING -> this option is not valid \"-? \"\n", nullptr},
      {"-i as last word", {"-i"}, 1, "",
       "i: option requires an argument\nWARNING -> this option is not valid \"-? \"\n" + usage_lines, nullptr},
      {"no options", {}, 1, "", usage_lines, nullptr},
      {"overlong index name", {"-i", "a.j2k", "-o", "a.ppm", "-x", std::string(TKW_PATH_LEN, 'x')}, 1, "",
       "Error: the path given with -x is longer than 4095 characters !!\n", nullptr},
  };
  run_command_line_cases(cases, parse);
}

TEST(DecoderCommandLine, HelpGoesToStandardOutput) {
  Parsed parsed;
  parse(parsed, {"-h"});
  // Asking for help ends with 1, like a refusal, but leaves standard error empty.
  EXPECT_EQ(parsed.status, 1);
  EXPECT_EQ(parsed.streams.err, "");
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(parsed.streams.out.rfind("HELP for twexpand\n----\n\n", 0), 0u);
  EXPECT_NE(parsed.streams.out.find("       (search of first EPB rely upon this, default is 3)\n\n"), std::string::npos);
  // The help must not mention "t=" anywhere, although -W accepts that token.
  EXPECT_EQ(parsed.streams.out.find("t=", 0), std::string::npos);
}

}  // namespace
