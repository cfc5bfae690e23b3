/*
 * Runs the option scanners over tables of command lines and checks, call by call, what they return
 * and leave behind. A row lists the words after the program name and the expected steps;
 * run_scan_case resets the scanner, makes one call per step and only then compares, along with the
 * text written to the error stream. Scan state outlives a call, in part in the globals opt_index
 * and opt_arg, so a reset has to come before a new argument vector. The last test feeds texts and
 * patterns to opt_scan_numbers and checks the numbers, their count and where matching ended.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdline_support.h"
#include "compress_cmdline.h"
#include "opt_parser.h"

namespace {

constexpr const char *ANY_ARG = nullptr;  // opt_arg is not looked at
// Recorded when opt_arg is null, so that a row can demand null itself, where ANY_ARG skips the
// check.
constexpr const char *NULL_ARG = "<null>";

struct Step {
  int result;
  const char *arg;
  // Value of opt_index after the call, with the program name as word 0. After "-i a.ppm" it is 3,
  // the next word to read; after the a of "-ab" it is still 1, because the b is unread.
  int index;
};

struct ScanCase {
  const char *name;
  std::vector<std::string> words;  // after the program name
  // One scanner call is made per step, so a row may stop before the scan reaches -1.
  std::vector<Step> steps;
  std::string err;
};

using Scanner = std::function<int(int, char **)>;

void run_scan_case(const ScanCase &c, const Scanner &scan) {
  SCOPED_TRACE(c.name);
  std::vector<std::string> words{"prog"};
  words.insert(words.end(), c.words.begin(), c.words.end());
  ArgVector args(words);
  // Rows may end in the middle of a scan; without the reset the next row would start from the
  // position the previous one left.
  opt_reset();
  std::vector<Step> seen;
  std::vector<std::string> seen_args;
  // Only the scanner calls run under capture. The expectations wait until afterwards because gtest
  // reports failures on standard output, which is itself checked to be empty.
  CapturedStreams streams = capture_streams([&] {
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const int result = scan(args.argc(), args.argv());
      seen.push_back({result, nullptr, opt_index});
      // A later call may change opt_arg, so its text is copied at once. A std::string must not be
      // built from a null pointer, hence the marker.
      seen_args.push_back(opt_arg != nullptr ? opt_arg : NULL_ARG);
    }
  });
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(seen[i].result, c.steps[i].result);
    EXPECT_EQ(seen[i].index, c.steps[i].index);
    // This compares pointers, to see whether the row gives an argument at all; the comparison
    // below it is of text, since seen_args holds strings.
    if (c.steps[i].arg != ANY_ARG) {
      EXPECT_EQ(seen_args[i], c.steps[i].arg);
    }
  }
  EXPECT_EQ(streams.err, c.err);
  EXPECT_EQ(streams.out, "");
}

int scan_encoder_options(int argc, char **argv) {
  return opt_parse_long(argc, argv, enc_short_options, enc_long_options, enc_long_option_count);
}

// A flag letter leaves opt_index on its own word until the next call: "-S -E" gives 1, 2, 3. A
// rejected argument that is itself an option is not consumed, so "-OutFor -i x" fails at index 2
// and then reads -i. Messages are matched to the byte, including the blank before the newline when
// a long option's argument is missing at the end.
const std::vector<ScanCase> encoder_table_cases = {
    {"lone flag letter", {"-h"}, {{'h', ANY_ARG, 1}, {-1, ANY_ARG, 2}}, ""},
    {"letters with arguments", {"-i", "a.ppm", "-o", "b.j2k"}, {{'i', "a.ppm", 3}, {'o', "b.j2k", 5}, {-1, ANY_ARG, 5}}, ""},
    {"attached argument is an unknown long name", {"-r20"}, {{'?', ANY_ARG, 2}, {-1, ANY_ARG, 2}}, "Invalid option r20\n"},
    {"long option with argument", {"-ImgDir", "dir"}, {{'z', "dir", 3}, {-1, ANY_ARG, 3}}, ""},
    {"long names keep their case", {"-imgdir", "dir"}, {{'?', ANY_ARG, 2}, {-1, ANY_ARG, 2}}, "Invalid option imgdir\n"},
    {"letter argument missing at the end", {"-i"}, {{'?', NULL_ARG, 2}, {-1, ANY_ARG, 2}}, "i: option requires an argument\n"},
    {"long argument that is an option", {"-OutFor", "-i", "x"}, {{'?', ANY_ARG, 2}, {'i', "x", 4}, {-1, ANY_ARG, 4}},
     "OutFor: option requires an argument\n"},
    {"long argument missing at the end", {"-ImgDir"}, {{'?', NULL_ARG, 2}, {-1, ANY_ARG, 2}},
     "ImgDir: option requires an argument \n"},
    {"flag long option drops a plain word", {"-SOP", "plain"}, {{'S', ANY_ARG, 3}, {-1, ANY_ARG, 3}},
     "SOP: option does not require an argument. Ignoring plain\n"},
    {"first word is no option", {"file.ppm", "-i", "x"}, {{-1, ANY_ARG, 1}, {-1, ANY_ARG, 1}}, ""},
    {"lone dash names the next word", {"-", "ImgDir", "dir"}, {{'z', "dir", 4}, {-1, ANY_ARG, 4}}, ""},
    {"two flag letters", {"-S", "-E"}, {{'S', ANY_ARG, 1}, {'E', ANY_ARG, 2}, {-1, ANY_ARG, 3}}, ""},
    {"lone dash at the end", {"-"}, {{'?', ANY_ARG, 2}, {-1, ANY_ARG, 2}}, ""},
    {"lone dash before an option", {"-", "-i", "x"}, {{'?', ANY_ARG, 2}, {'i', "x", 4}}, ""},
    {"lone dash before an empty word", {"-", ""}, {{'?', ANY_ARG, 3}, {-1, ANY_ARG, 3}}, "Invalid option \n"},
    {"lone dash before a one-letter word", {"-", "i", "x"}, {{'?', ANY_ARG, 3}, {-1, ANY_ARG, 3}}, "Invalid option i\n"},
    {"colon is no letter", {"-:"}, {{'?', ANY_ARG, 2}, {-1, ANY_ARG, 2}}, "Invalid option :\n"},
    {"unknown letter", {"-z", "-I"}, {{'?', ANY_ARG, 2}, {'I', ANY_ARG, 2}, {-1, ANY_ARG, 3}}, "Invalid option z\n"},
    {"flag long option", {"-cinema4K", "-J"}, {{'y', ANY_ARG, 2}, {'J', ANY_ARG, 2}, {-1, ANY_ARG, 3}}, ""},
    {"flag letter keeps the old argument", {"-x", "i.idx", "-I"}, {{'x', "i.idx", 3}, {'I', "i.idx", 3}}, ""},
};

TEST(OptParseLong, EncoderTableCases) {
  for (const ScanCase &c : encoder_table_cases) run_scan_case(c, scan_encoder_options);
}

// Written by the scanner through the first row of custom_table, so its value carries over from one
// test to the next.
int32_t flag_target = 0;
// The first row has a flag pointer: the scan returns 0 and stores 7 there. The second has none, so
// the scan returns 'L'; its 2 makes the argument optional.
const opt_long_option custom_table[] = {
    {"verbose", 0, &flag_target, 7},
    {"level", 2, nullptr, 'L'},
};

// The final 2 is the number of rows in custom_table and must change with it. In the letters, a::
// takes an optional argument and b: a required one.
int scan_custom_options(int argc, char **argv) { return opt_parse_long(argc, argv, "a::b:", custom_table, 2); }

const std::vector<ScanCase> custom_table_cases = {
    {"row with a flag pointer", {"-verbose"}, {{0, ANY_ARG, 2}, {-1, ANY_ARG, 2}}, ""},
    {"optional argument absent", {"-level"}, {{'L', NULL_ARG, 2}, {-1, ANY_ARG, 2}}, ""},
    {"optional argument present", {"-level", "3"}, {{'L', "3", 3}, {-1, ANY_ARG, 3}}, ""},
    {"optional argument that is an option", {"-level", "-b", "x"}, {{'?', ANY_ARG, 2}, {'b', "x", 4}},
     "level: option requires an argument\n"},
    {"optional letter argument takes no word", {"-a", "x"}, {{'a', NULL_ARG, 2}, {-1, ANY_ARG, 2}}, ""},
};

TEST(OptParseLong, CustomTableCases) {
  for (const ScanCase &c : custom_table_cases) run_scan_case(c, scan_custom_options);
}

TEST(OptParseLong, FlagRowStoresItsValue) {
  // Cleared first so that the 7 can only come from this scan, even if CustomTableCases has already
  // stored it.
  flag_target = 0;
  // Picks the flag pointer row by position, so that row must stay first in its table.
  run_scan_case(custom_table_cases[0], scan_custom_options);
  EXPECT_EQ(flag_target, 7);
}

TEST(OptParseLong, ResetAfterAPartlyReadWordStartsAfresh) {
  ArgVector first({"prog", "-S", "-E"});
  opt_reset();
  // After a lone flag letter opt_index is still 1, so the scan stops inside a word, which is the
  // state the reset has to discard.
  ASSERT_EQ(scan_encoder_options(first.argc(), first.argv()), 'S');
  // The second vector's word 1 is read from its first letter again.
  ArgVector second({"prog", "-I"});
  EXPECT_EQ(opt_reset(), 1);
  EXPECT_EQ(opt_arg, nullptr);
  EXPECT_EQ(scan_encoder_options(second.argc(), second.argv()), 'I');
  EXPECT_EQ(scan_encoder_options(second.argc(), second.argv()), -1);
}

int scan_short_options(int argc, char **argv) { return opt_parse(argc, argv, "ab:c"); }
// The leading colon silences the messages and turns a missing argument into ':' while an unknown
// letter still gives '?'.
int scan_short_options_quiet(int argc, char **argv) { return opt_parse(argc, argv, ":b:"); }

// Unlike opt_parse_long, opt_parse steps past a word as soon as its last letter is read: "-a -c"
// gives 2, then 3. In "-ab x" the b takes the next word and the index goes from 1 to 3. A double
// dash is stepped over, giving 2, but a lone dash or a plain word stays unread at 1.
const std::vector<ScanCase> short_cases = {
    {"grouped letters and a separate argument", {"-ab", "x"}, {{'a', NULL_ARG, 1}, {'b', "x", 3}, {-1, ANY_ARG, 3}}, ""},
    {"attached argument", {"-bvalue"}, {{'b', "value", 2}, {-1, ANY_ARG, 2}}, ""},
    {"unknown letter", {"-z"}, {{'?', ANY_ARG, 2}, {-1, ANY_ARG, 2}}, "prog: illegal option -- z\n"},
    {"unknown letter inside a word", {"-za"}, {{'?', ANY_ARG, 1}, {'a', ANY_ARG, 2}}, "prog: illegal option -- z\n"},
    {"missing argument", {"-b"}, {{'?', ANY_ARG, 2}, {-1, ANY_ARG, 2}}, "prog: option requires an argument -- b\n"},
    {"double dash ends the options", {"--", "-a"}, {{-1, ANY_ARG, 2}}, ""},
    {"lone dash ends the options", {"-"}, {{-1, ANY_ARG, 1}, {-1, ANY_ARG, 1}}, ""},
    {"plain word ends the options", {"x", "-a"}, {{-1, ANY_ARG, 1}}, ""},
    {"colon is no letter", {"-:"}, {{'?', ANY_ARG, 2}}, "prog: illegal option -- :\n"},
    {"flag letters in separate words", {"-a", "-c"}, {{'a', NULL_ARG, 2}, {'c', NULL_ARG, 3}, {-1, ANY_ARG, 3}}, ""},
};

TEST(OptParse, ShortCases) {
  for (const ScanCase &c : short_cases) run_scan_case(c, scan_short_options);
}

TEST(OptParse, LeadingColonReportsMissingArgumentQuietly) {
  run_scan_case({"quiet missing argument", {"-b"}, {{':', ANY_ARG, 2}}, ""}, scan_short_options_quiet);
  run_scan_case({"quiet unknown letter", {"-z"}, {{'?', ANY_ARG, 2}}, ""}, scan_short_options_quiet);
}

}  // namespace

namespace {

// Option values read as formatted input reads "%d", with numbers beyond 32
// bits held at the nearest limit and marked.
TEST(OptScanNumbers, TableOfTexts) {
  constexpr int32_t KEPT = 77;  // an entry the scan does not reach keeps it
  // Blanks are skipped before a number but not before a literal character, so "1, 2" matches
  // "%d,%d" and "1 ,2" stops after one number.
  struct Case {
    const char *text;
    const char *pattern;
    // Numbers converted, even if the pattern fails later: "[64,32" against "[%d,%d]" counts 2
    // although the closing bracket is missing and end is -1.
    int32_t count;
    std::vector<int32_t> values;  // both entries after the scan
    // Set when any number was limited. 4294967297 is 2^32 + 1 and must give 2147483647, not the 1
    // that wrapping would leave; the 5 after it is still read.
    bool held;
    int end;  // offset of the text after the whole pattern, -1 when it did not all match
  } cases[] = {
      {"12", "%d", 1, {12, KEPT}, false, 2},
      {" +7,-8", "%d,%d", 2, {7, -8}, false, 6},
      {"1, 2", "%d,%d", 2, {1, 2}, false, 4},
      {"1 ,2", "%d,%d", 1, {1, KEPT}, false, -1},
      {"3,4", "%d", 1, {3, KEPT}, false, 1},
      {"5,x", "%d,%d", 1, {5, KEPT}, false, -1},
      {"", "%d", 0, {KEPT, KEPT}, false, -1},
      {"-", "%d", 0, {KEPT, KEPT}, false, -1},
      {"+-5", "%d", 0, {KEPT, KEPT}, false, -1},
      {"x", "%d", 0, {KEPT, KEPT}, false, -1},
      {"[64,32],", "[%d,%d]", 2, {64, 32}, false, 7},
      {"[64,32", "[%d,%d]", 2, {64, 32}, false, -1},
      {"c=1,U=9", "c=%d,U=%d", 2, {1, 9}, false, 7},
      {"2147483647", "%d", 1, {2147483647, KEPT}, false, 10},
      {"-2147483648", "%d", 1, {INT32_MIN, KEPT}, false, 11},
      {"2147483648", "%d", 1, {2147483647, KEPT}, true, 10},
      {"-2147483649", "%d", 1, {INT32_MIN, KEPT}, true, 11},
      {"4294967297,5", "%d,%d", 2, {2147483647, 5}, true, 12},
      {"99999999999999999999999,-99999999999999999999999", "%d,%d", 2, {2147483647, INT32_MIN}, true, 48},
      {"00000000000000000000042", "%d", 1, {42, KEPT}, false, 23},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " against " + c.pattern);
    // Refilled for each row, so an untouched entry differs from one set to 0. With two entries, a
    // pattern may hold at most two "%d".
    std::vector<int32_t> values = {KEPT, KEPT};
    const opt_scan scan = opt_scan_numbers(c.text, c.pattern, values.data());
    EXPECT_EQ(scan.count, c.count);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(scan.held, c.held);
    EXPECT_EQ(scan.end == nullptr ? -1 : static_cast<int>(scan.end - c.text), c.end);
  }
}

}  // namespace
