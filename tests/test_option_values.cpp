// The values of the programs' options at, below and above each field's
// limit: every one is refused with a message naming the option and status 1,
// or gives a codestream that twexpand decodes back to the samples given
// (within a PSNR where the option asks for loss).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "program_support.h"

namespace {

// Selects the checks in expect_row and expect_decoded: refused wants status 1, the message and no
// codestream; exact wants equal samples; lossy wants a least PSNR; reduced looks at the decoded
// width alone.
enum class outcome { refused, exact, lossy, reduced };

// One row: the program, its input in the scratch folder, the options, what
// must come of them and its detail: the message part for a refusal, the
// least PSNR for a lossy result, the decoded width for a reduced one.
struct OptionRow {
  // True runs twexpand with the options on layers.j2k; false runs twcompress with them and then
  // decodes the result with no options.
  bool expand;
  std::string input;
  std::vector<std::string> options;
  outcome result;
  std::string message;
  double value;
};

// Several limits in option_rows follow from these 40 by 24 samples and three components, so a
// change of size means working those rows out again.
const PnmImage kColour = pattern_image(40, 24, 3, 255);
// One-sample tiles would number 256 * 256 = 65536 here, one above the 65535 allowed, while the
// colour image needs only 960.
const PnmImage kLargeGrey = pattern_image(256, 256, 1, 255);

// The colour image as RAW planes, one byte a sample.
std::vector<uint8_t> raw_planes(const PnmImage &image) {
  std::vector<uint8_t> bytes;
  // The samples are interleaved, so plane c starts at sample c and steps by the depth: with three
  // components, plane 1 takes samples 1, 4, 7 and so on.
  for (int c = 0; c < image.depth; ++c)
    for (size_t i = c; i < image.samples.size(); i += image.depth)
      bytes.push_back(static_cast<uint8_t>(image.samples[i]));
  return bytes;
}

void write_inputs(const ScratchDir &d) {
  write_pnm(d.file("a.ppm"), kColour);
  write_pnm(d.file("g.pgm"), kLargeGrey);
  write_file_bytes(d.file("a.raw"), raw_planes(kColour));
  // Three layers of which the last is lossless, for the decoder's options.
  const ProgramRun layered = run_twcompress({"-i", d.file("a.ppm"), "-o", d.file("layers.j2k"), "-r", "20,10,1"});
  // The twexpand rows all decode this file, so the encoder's own error text is shown if it could
  // not be made.
  ASSERT_EQ(layered.status, 0) << layered.err;
}

// Common base of the twcompress rows; refused, exact and lossy fill in the fields their outcome
// does not use.
OptionRow encode_row(std::vector<std::string> options, outcome result, std::string message = "", double value = 0,
                     std::string input = "a.ppm") {
  return {false, std::move(input), std::move(options), result, std::move(message), value};
}

// The message may be any part of the error text, since expect_row searches for it rather than
// comparing the whole.
OptionRow refused(std::vector<std::string> options, std::string message, std::string input = "a.ppm") {
  return encode_row(std::move(options), outcome::refused, std::move(message), 0, std::move(input));
}

OptionRow exact(std::vector<std::string> options, std::string input = "a.ppm") {
  return encode_row(std::move(options), outcome::exact, "", 0, std::move(input));
}

// The PSNR is a lower bound in decibels, and the input is always a.ppm.
OptionRow lossy(std::vector<std::string> options, double psnr) {
  return encode_row(std::move(options), outcome::lossy, "", psnr);
}

OptionRow expand_row(std::vector<std::string> options, outcome result, std::string message = "", double value = 0) {
  return {true, "layers.j2k", std::move(options), result, std::move(message), value};
}

// Builds lists one item over a limit: repeated("1", ",", 3) gives "1,1,1". The first item is
// placed before the loop, so a count of 0 still gives one.
std::string repeated(const std::string &item, const char *separator, int count) {
  std::string text = item;
  for (int i = 1; i < count; ++i) text += separator + item;
  return text;
}

const std::string kSubsampling = "'-s' sub-sampling argument error !  [-s dx,dy with 1 <= dx,dy <= 255]";
const std::string kPrecinct = "!! Precinct size error (option -c) : width and height from 1 to 32768 !!";
const std::string kCodeBlock = "!! Size of code_block error (option -b) !!";
const std::string kResolutions = "!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!";
// Names change 1, so it fits only rows whose first change is the wrong one.
const std::string kChange =
    "!! Progression order change error (option -POC, change 1) : it needs 0 <= resolution start";
const std::string kRoiShift = "ROI error !! [-ROI c='compno',U='shift' with 0 <= shift <= 37]";
// Ends just before the component number, which each row appends, as in "3 is not".
const std::string kRoiComponent = "!! Region of interest error (option -ROI) : component ";
const std::string kTileSize = "!! Size of tile error (option -t) : width and height must be at least 1 !!";
// For offsets the limit depends on the image: 2147483607 + 40 is exactly 2147483647 and passes,
// one more is refused. With "-s 1,2" the 24 rows lie two grid points apart, so a vertical offset
// of 2147483602 that passes alone is refused.
const std::string kGridEnd = "ends beyond 2147483647 on the reference grid (options -d and -s)";
const std::string kRawGeometry = "Error: invalid raw image parameters";
const std::string kReduce = "The number of resolutions to remove is higher than the number of resolutions";

// Rows mostly come in pairs on either side of a limit. Code blocks are also bound by area: 32 *
// 128 = 4096 passes, but 64 * 128 = 8192 is refused though each side is allowed. With tiles from
// 0,0 and the image at 7,7, a tile of 7 ends where the image begins and is refused, while 8
// reaches it. For twexpand, -r is the number of resolutions to drop: five halvings take the width
// 40 to 2, rounded up, and a sixth is refused.
std::vector<OptionRow> option_rows() {
  std::vector<OptionRow> rows = {
      exact({"-s", "1,1"}),
      exact({"-s", "255,255"}),
      refused({"-s", "256,256"}, kSubsampling),
      refused({"-s", "0,1"}, kSubsampling),
      refused({"-s", "2"}, "'-s' sub-sampling argument error !  [-s dx,dy]"),
      refused({"-c", "[65536,65536]"}, kPrecinct),
      refused({"-c", "[32769,1]"}, kPrecinct),
      refused({"-c", "[0,1]"}, kPrecinct),
      exact({"-c", "[128,128],[1,1]"}),
      refused({"-c", repeated("[64,64]", ",", 34)}, "!! Too many precinct sizes (option -c) : at most 33 !!"),
      exact({"-b", "4,4"}),
      exact({"-b", "4,1024"}),
      exact({"-b", "1024,4"}),
      exact({"-b", "32,128"}),
      refused({"-b", "3,4"}, kCodeBlock),
      refused({"-b", "4,2048"}, kCodeBlock),
      refused({"-b", "64,128"}, kCodeBlock),
      exact({"-n", "1"}),
      exact({"-n", "33"}),
      refused({"-n", "0"}, kResolutions),
      refused({"-n", "34"}, kResolutions),
      refused({"-POC", "T1=5,3,1,0,0,LRCP"}, kChange),
      refused({"-POC", "T1=-1,-1,-1,-1,-1,LRCP"}, kChange),
      exact({"-POC", "T1=0,0,1,6,3,CPRL"}),
      exact({"-POC", "T-1=0,0,1,6,3,RPCL"}),
      exact({"-POC", "T0=0,0,1,6,3,PCRL"}),
      exact({"-POC", "T65536=0,0,1,6,3,RLCP"}),
      exact({"-POC", "T1=0,0,1,33,3,LRCP"}),
      refused({"-POC", "T1=0,0,1,34,3,LRCP"}, kChange),
      refused({"-POC", "T1=6,0,1,6,3,LRCP"}, kChange),
      exact({"-POC", "T1=0,0,65535,6,3,LRCP"}),
      refused({"-POC", "T1=0,0,65536,6,3,LRCP"}, kChange),
      refused({"-POC", "T1=0,0,0,6,3,LRCP"}, kChange),
      exact({"-POC", "T1=0,0,1,6,16384,LRCP"}),
      refused({"-POC", "T1=0,0,1,6,16385,LRCP"}, kChange),
      refused({"-POC", "T1=0,16384,1,6,16385,LRCP"}, kChange),
      refused({"-POC", "T1=0,3,1,6,4,LRCP"}, "component start 3 is not a component of the image"),
      exact({"-POC", repeated("T1=0,0,1,6,3,LRCP", "/", 32)}),
      refused({"-POC", repeated("T1=0,0,1,6,3,LRCP", "/", 33)}, "at most 32 !!"),
      exact({"-d", "2147483607,0"}),
      exact({"-d", "0,2147483623"}),
      refused({"-d", "2147483608,0"}, kGridEnd),
      exact({"-d", "0,2147483602"}),
      refused({"-d", "0,2147483602", "-s", "1,2"}, kGridEnd),
      refused({"-d", "0,-1"}, "-d 'coordonnate of the reference grid' argument error !! [-d x0,y0 with x0,y0 >= 0]"),
      exact({"-T", "2147483607,0", "-d", "2147483607,0"}),
      exact({"-T", "5,5", "-d", "5,5"}),
      refused({"-T", "6,5", "-d", "5,5"}, "Error: Tile offset dimension is unnappropriate"),
      refused({"-T", "0,-1"}, "-T 'tile offset' argument error !! [-T X0,Y0 with X0,Y0 >= 0]"),
      refused({"-T", "0,0", "-d", "7,7", "-t", "7,7"}, "Error: the first tile does not reach the image"),
      exact({"-T", "0,0", "-d", "7,7", "-t", "8,8"}),
      exact({"-t", "1,1"}),
      exact({"-t", "2147483647,2147483647"}),
      refused({"-t", "0,1"}, kTileSize),
      refused({"-t", "1,0"}, kTileSize),
      refused({"-t", "1,1"}, "The tile grid gives no tile or more than 65535 tiles", "g.pgm"),
      exact({"-r", "20,10,1"}),
      exact({"-r", "0"}),
      lossy({"-r", "20"}, 15),
      refused({"-r", repeated("1", ",", 101)}, "Error: more than 100 quality layers given with option -r !!"),
      lossy({"-q", "30"}, 25),
      exact({"-q", "0"}),
      refused({"-q", repeated("30", ",", 101)}, "Error: more than 100 quality layers given with option -q !!"),
      lossy({"-I"}, 45),
      exact({"-p", "CPRLX"}),
      refused({"-p", "lrcp"}, "Unrecognized progression order [LRCP, RLCP, RPCL, PCRL, CPRL] !!"),
      exact({"-ROI", "c=0,U=0"}),
      exact({"-ROI", "c=2,U=37"}),
      refused({"-ROI", "c=0,U=38"}, kRoiShift),
      refused({"-ROI", "c=0,U=-1"}, kRoiShift),
      refused({"-ROI", "c=3,U=5"}, kRoiComponent + "3 is not"),
      refused({"-ROI", "c=-2,U=5"}, kRoiComponent + "-2 is not"),
      exact({"-M", "63"}),
      exact({"-M", "64"}),
      exact({"-TP", "C"}),
      refused({"-TP", "X"}, "Unrecognized tile-part division [R, L, C] !!"),
      exact({"-F", "40,24,3,8,u"}, "a.raw"),
      refused({"-F", "0,24,3,8,u"}, kRawGeometry, "a.raw"),
      refused({"-F", "40,24,16385,8,u"}, "more than 16384 components", "a.raw"),
      refused({"-F", "40,24,1,17,u"}, "higher than 16 bits", "a.raw"),
      refused({"-F", "40,24,1,1,u"}, "Cannot encode: component 0 holds samples outside its 1-bit unsigned range",
              "a.raw"),
      expand_row({"-r", "0"}, outcome::exact),
      expand_row({"-r", "5"}, outcome::reduced, "", 2),
      expand_row({"-r", "6"}, outcome::refused, kReduce),
      expand_row({"-r", "2147483647"}, outcome::refused, kReduce),
      expand_row({"-l", "0"}, outcome::exact),
      expand_row({"-l", "1"}, outcome::lossy, "", 15),
      expand_row({"-l", "3"}, outcome::exact),
      expand_row({"-l", "2147483647"}, outcome::exact),
  };
  // Every precinct exponent, 2^0 to 2^15.
  for (int e = 0; e <= 15; ++e) {
    // The last turn gives 32768, the largest side accepted; the row with 32769 above covers the
    // refusal.
    const std::string side = std::to_string(1 << e);
    rows.push_back(exact({"-c", "[" + side + "," + side + "]"}));
  }
  return rows;
}

// Keeps the dot, so "a.raw" gives ".raw". The name must contain one, as substr throws when rfind
// finds nothing.
std::string extension_of(const std::string &name) { return name.substr(name.rfind('.')); }

// Indexes b by the size of a, so both must hold the same number of samples; expect_decoded asserts
// that first.
double psnr_of(const PnmImage &a, const PnmImage &b) {
  double squares = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) squares += std::pow(a.samples[i] - b.samples[i], 2);
  // Equal images would divide by zero, so they give infinity, which passes any lower bound. An
  // error of 1 in every sample gives 10 * log10(65025), about 48.1 dB.
  return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * a.samples.size() / squares);
}

// The decoder's run for the row: twexpand on the row's own output, or with
// the row's options on the layered codestream.
ProgramRun decode_row(const OptionRow &row, const ScratchDir &d, const std::string &decoded) {
  std::vector<std::string> words{"-i", d.file(row.expand ? row.input : "out.j2k"), "-o", decoded};
  // Encoder options are left out, because twexpand gives some of the same letters another meaning,
  // -r among them.
  if (row.expand) words.insert(words.end(), row.options.begin(), row.options.end());
  return run_twexpand(words);
}

void expect_decoded(const OptionRow &row, const ScratchDir &d) {
  // The output takes the extension of the row's input, so that raw input is compared with raw
  // output.
  const std::string output = d.file("back" + (row.expand ? ".ppm" : extension_of(row.input)));
  const ProgramRun decoded = decode_row(row, d, output);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Raw files are compared byte for byte whatever the row's outcome says, so an accepted raw row
  // has to be an exact one.
  if (row.input == "a.raw") {
    EXPECT_EQ(read_file_bytes(output), read_file_bytes(d.file("a.raw")));
    return;
  }
  // The reference is always a.ppm, from which layers.j2k was made too. The g.pgm row is refused
  // and never gets here; an accepted one would need its own reference.
  const PnmImage given = read_pnm(d.file("a.ppm"));
  const PnmImage back = read_pnm(output);
  // Handled before the size check below, which a reduced image would fail because it holds fewer
  // samples.
  if (row.result == outcome::reduced) {
    EXPECT_EQ(back.width, row.value);
    return;
  }
  // Must stop here on a mismatch, since psnr_of would otherwise read past the end of the smaller
  // image.
  ASSERT_EQ(back.samples.size(), given.samples.size());
  if (row.result == outcome::exact) {
    EXPECT_EQ(back.samples, given.samples);
  } else {
    EXPECT_GE(psnr_of(given, back), row.value);
  }
}

// The row's run of its own program, with every option it gives.
ProgramRun run_row(const OptionRow &row, const ScratchDir &d) {
  // A twexpand row has no encoding step, so its own run is already the decoding.
  if (row.expand) return decode_row(row, d, d.file("back.ppm"));
  std::vector<std::string> words{"-i", d.file(row.input), "-o", d.file("out.j2k")};
  words.insert(words.end(), row.options.begin(), row.options.end());
  return run_twcompress(words);
}

void expect_row(const OptionRow &row, const ScratchDir &d) {
  // All rows share one folder and one output name. A codestream left by an earlier row would fail
  // the check that a refusal writes none, or be decoded in place of a new one. Removing an absent
  // file is no error.
  std::filesystem::remove(d.file("out.j2k"));
  if (row.result == outcome::refused) {
    const ProgramRun run = run_row(row, d);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_FALSE(file_exists(d.file("out.j2k")));
    return;
  }
  // Accepted twexpand rows skip this, as expect_decoded runs them with their options.
  if (!row.expand) {
    const ProgramRun run = run_row(row, d);
    // A failure leaves only this function, so the missing codestream is not decoded and the loop
    // goes on to the next row.
    ASSERT_EQ(run.status, 0) << run.err;
  }
  expect_decoded(row, d);
}

TEST(OptionValues, EachLimitIsRefusedOrDecodesBack) {
  ScratchDir d;
  // Done once for all rows, which read these inputs and write only out.j2k and the decoded file.
  write_inputs(d);
  for (const OptionRow &row : option_rows()) {
    std::string words;
    // Each word is cut to 40 characters because the repeated lists run to hundreds and would swamp
    // the trace.
    for (const std::string &word : row.options) words += word.substr(0, 40) + " ";
    SCOPED_TRACE((row.expand ? "twexpand " : "twcompress ") + words + row.input);
    expect_row(row, d);
  }
}

}  // namespace
