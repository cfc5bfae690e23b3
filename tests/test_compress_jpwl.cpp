// The encoder's -W language, parsed through the whole command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmdline_support.h"
#include "compress_cmdline.h"

namespace {

// Runs the encoder's command-line parser inside the test process on -W token lists and compares
// what it leaves behind: the parameters, the index file name, the status and the two captured
// streams. A test builds an object with default parameters, passes it to parse(), then reads the
// results from that same object. The spec helpers turn the parser's parallel arrays into lists of
// rows that can be compared in one expectation. Accepted lists go through a shared table runner,
// refused ones through a loop that expects one exact error message.
struct Parsed {
  tkw_encoder_params params{};
  batch_folder folder{};
  raw_params raw{};
  char index_file_name[TKW_PATH_LEN] = {};
  int status = -1;
  CapturedStreams streams;

  // Must run before parsing: zero-initialised parameters alone would leave tile number 0 in the
  // spec lists, which counts as a real entry because those lists end at -1.
  Parsed() { tkw_set_default_encoder_parameters(&params); }
  // Releases what parsing may have stored in these two pointers; free() accepts null when it
  // stored nothing. A copied object would free the same memory twice, so pass it by reference.
  ~Parsed() {
    std::free(params.comment);
    std::free(params.alloc_matrix);
  }
};

// The input and output names come first, so a case needs to give just the options under test. They
// are plain names; no file is created for them here.
void parse(Parsed &parsed, const std::vector<std::string> &options) {
  std::vector<std::string> words{"-i", "in.ppm", "-o", "out.j2k"};
  words.insert(words.end(), options.begin(), options.end());
  ArgVector args(command_line("twcompress", words));
  parsed.streams = capture_streams([&] {
    // The status is stored from inside the capture, since the capture itself returns the streams.
    parsed.status =
        enc_parse_options(args.argc(), args.argv(), &parsed.params, &parsed.folder, &parsed.raw, parsed.index_file_name);
  });
}

using Specs = std::vector<std::vector<int32_t>>;

// The filled entries of the tile-part header, packet and sensitivity lists.
Specs header_specs(const tkw_encoder_params &p) {
  // The list ends at the first tile number -1 or, when full, at the array's size. The bound is
  // tested first, so a full list is not read past its end.
  Specs specs;
  for (int i = 0; i < TKW_JPWL_MAX_SPECS && p.jpwl_tph_tiles[i] != -1; ++i)
    specs.push_back({p.jpwl_tph_tiles[i], p.jpwl_tph_protection[i]});
  return specs;
}
Specs packet_specs(const tkw_encoder_params &p) {
  // Three values a row: tile part, first packet, method. For example, p3:20=32 becomes {3, 20,
  // 32}, and p1 becomes {1, 0, 1}.
  Specs specs;
  for (int i = 0; i < TKW_JPWL_MAX_SPECS && p.jpwl_packet_tiles[i] != -1; ++i)
    specs.push_back({p.jpwl_packet_tiles[i], p.jpwl_packet_first[i], p.jpwl_packet_protection[i]});
  return specs;
}
Specs sensitivity_specs(const tkw_encoder_params &p) {
  // Just the tile number ends this list. A method of -1 is a legal value, as in s3=-1, which gives
  // the row {3, -1}.
  Specs specs;
  for (int i = 0; i < TKW_JPWL_MAX_SPECS && p.jpwl_tph_sens_tiles[i] != -1; ++i)
    specs.push_back({p.jpwl_tph_sens_tiles[i], p.jpwl_tph_sens_methods[i]});
  return specs;
}

// Expected on standard output once for each accepted -W, so two of them print it twice.
constexpr const char *ENABLED = "Info: JPWL capabilities enabled\n";

using Check = std::function<void(const Parsed &)>;
using CmdCase = CommandLineCase<Parsed>;

TEST(ErrorProtectionOptions, AcceptedTokens) {
  // A row holds its name, the added options, the status, the expected output and error text, and a
  // check of the parsed values.
  const std::vector<CmdCase> cases = {
      {"h,s,p", {"-W", "h,s,p"}, 0, ENABLED, "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.jpwl_on, 1);
         EXPECT_EQ(p.params.jpwl_mh_protection, 1);
         // A bare p takes the list entry for tile part 0, packet 0, with method 1.
         EXPECT_EQ(packet_specs(p.params), (Specs{{0, 0, 1}}));
         EXPECT_EQ(p.params.jpwl_mh_sens_method, 0);
         // The s token sets this size to 2, while a bare z sets 1; whichever comes later in the
         // list wins.
         EXPECT_EQ(p.params.jpwl_sens_size, 2);
         EXPECT_STREQ(p.index_file_name, "jpwl_index_privatefilename");
       }},
      {"the usage text's example",
       {"-W", "h,h0=64,h3=16,h5=32,p0=78,p0:24=56,p1,p3:0=0,p3:20=32,s=0,s0=6,s3=-1,a=0,g=1,z=1"}, 0, ENABLED, "",
       [](const Parsed &p) {
         EXPECT_EQ(header_specs(p.params), (Specs{{0, 64}, {3, 16}, {5, 32}}));
         // Rows keep the order of the tokens, and one tile part may have several, told apart by
         // their first packet.
         EXPECT_EQ(packet_specs(p.params), (Specs{{0, 0, 78}, {0, 24, 56}, {1, 0, 1}, {3, 0, 0}, {3, 20, 32}}));
         EXPECT_EQ(sensitivity_specs(p.params), (Specs{{0, 6}, {3, -1}}));
         EXPECT_EQ(p.params.jpwl_mh_protection, 1);
         EXPECT_EQ(p.params.jpwl_mh_sens_method, 0);
         EXPECT_EQ(p.params.jpwl_sens_addr_size, 0);
         EXPECT_EQ(p.params.jpwl_sens_range, 1);
         EXPECT_EQ(p.params.jpwl_sens_size, 1);
       }},
      {"a counted packet spec takes the default's entry", {"-W", "p=16,p2=32"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(packet_specs(p.params), (Specs{{2, 0, 32}})); }},
      {"h3=abc reads as h3", {"-W", "h3=abc"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(header_specs(p.params), (Specs{{3, 1}})); }},
      {"bare z", {"-W", "z"}, 0, ENABLED, "", [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_sens_size, 1); }},
      {"s3", {"-W", "s3"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(sensitivity_specs(p.params), (Specs{{3, 0}})); }},
      {"an unknown letter is ignored", {"-W", "q=5"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_on, 1); }},
      {"the edges of the methods", {"-W", "h=37,h1=128,h2=0,p4:7=32"}, 0, ENABLED, "",
       [](const Parsed &p) {
         EXPECT_EQ(p.params.jpwl_mh_protection, 37);
         EXPECT_EQ(header_specs(p.params), (Specs{{1, 128}, {2, 0}}));
         EXPECT_EQ(packet_specs(p.params), (Specs{{4, 7, 32}}));
       }},
      {"later tokens overwrite: z=1,s", {"-W", "z=1,s"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_sens_size, 2); }},
      {"later tokens overwrite: s,z=1", {"-W", "s,z=1"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(p.params.jpwl_sens_size, 1); }},
      {"a second -W appends to the lists", {"-W", "h1=16", "-W", "h2=32,,a=4"}, 0, std::string(ENABLED) + ENABLED, "",
       [](const Parsed &p) {
         // The empty token between the two commas is passed over, and a=4 behind it still takes
         // effect.
         EXPECT_EQ(header_specs(p.params), (Specs{{1, 16}, {2, 32}}));
         EXPECT_EQ(p.params.jpwl_sens_addr_size, 4);
       }},
      {"-x after -W names the index file", {"-W", "h", "-x", "idx.txt"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_STREQ(p.index_file_name, "idx.txt"); }},
      {"-x before -W is kept", {"-x", "idx.txt", "-W", "h"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_STREQ(p.index_file_name, "idx.txt"); }},
      {"a tile-part number beyond 32 bits is held, not wrapped", {"-W", "h99999999999=16"}, 0, ENABLED, "",
       [](const Parsed &p) { EXPECT_EQ(header_specs(p.params), (Specs{{2147483647, 16}})); }},
  };
  run_command_line_cases(cases, parse);
}

TEST(ErrorProtectionOptions, RefusedTokens) {
  // Pairs of token and exact message. The method is checked before the tile part: h-1=3 complains
  // about method 3, not about tile part -1. Numbers too large for 32 bits are reported as
  // 2147483647.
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
    // Valid tokens surround the bad one. The h in front must not switch protection on, and the p
    // behind must not add a second message.
    parse(parsed, {"-W", "h," + token + ",p"});
    EXPECT_EQ(parsed.status, 1);
    EXPECT_EQ(parsed.streams.err, message);
    EXPECT_EQ(parsed.streams.out, "");
    EXPECT_EQ(parsed.params.jpwl_on, 0);
  }
}

TEST(ErrorProtectionOptions, SixteenSpecsPerListAndFreshCountersForEachParse) {
  std::string tokens;
  // Makes 17 specs for each of the three lists, one more than they hold. The text ends in a comma,
  // so an empty last token must be accepted as well.
  for (int t = 0; t < 17; ++t) tokens += "h" + std::to_string(t) + "=16,p" + std::to_string(t) + ",s" + std::to_string(t) + ",";
  // The second round repeats the parse in the same process. A position kept from the first round
  // would leave its lists short or shifted.
  for (int run = 0; run < 2; ++run) {
    Parsed parsed;
    parse(parsed, {"-W", tokens});
    EXPECT_EQ(parsed.status, 0);
    const Specs headers = header_specs(parsed.params);
    // Stops here on a wrong size, because front() and back() need a list that is not empty.
    ASSERT_EQ(headers.size(), 16u);
    EXPECT_EQ(headers.front(), (std::vector<int32_t>{0, 16}));
    // Number 16 is the one dropped, without an error: the first sixteen specs stay and the last of
    // them is 15.
    EXPECT_EQ(headers.back(), (std::vector<int32_t>{15, 16}));
    EXPECT_EQ(packet_specs(parsed.params).size(), 16u);
    EXPECT_EQ(sensitivity_specs(parsed.params).size(), 16u);
  }
}

}  // namespace
