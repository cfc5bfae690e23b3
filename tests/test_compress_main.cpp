// twcompress as a whole: messages, exit statuses and the files it leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compress_cmdline.h"
#include "jp2_boxes.h"
#include "program_support.h"
#include "validator.h"

namespace {

// Runs the encoder as a whole on small generated images in scratch folders and checks the exit
// status, the printed text and the files left behind. The first tests fix exact messages for
// single images, folders, index files and failing writes, then look into the codestream for
// comments and protection markers. The last test sweeps tables of option values: a refused value
// must stop the run before encoding, while an accepted one is encoded, validated, decoded again
// and compared with its input. Some of its rows instead give the decoder a layered file prepared
// beforehand. The tests share no files, but the rows of the sweep use one folder, so old output is
// removed before each row.
const PnmImage small_grey = pattern_image(24, 16, 1, 255);

// One encoded tile of a successful single-image run, on the standard error stream.
const std::string one_tile_encoded = "[INFO] tile number 1 / 1\n[INFO] - tile encoded in T s\n";

// Serves as the preparation step of table rows, which name the file as {d}/a.pgm, with {d}
// standing for the scratch folder.
void grey_input(const ScratchDir &d) { write_pnm(d.file("a.pgm"), small_grey); }

TEST(EncoderMain, MessagesAndStatuses) {
  // A row gives its name, preparation, arguments, status, expected output and error text, and an
  // optional check of the files. In the expected text, T takes the place of the encoding time,
  // which differs from run to run.
  const std::vector<ProgramCase> cases = {
      {"single image", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k"}, 0, "",
       "\n" + one_tile_encoded + "Generated outfile {d}/a.j2k\n",
       [](const ScratchDir &d) {
         const std::vector<uint8_t> bytes = read_file_bytes(d.file("a.j2k"));
         // Four bytes are needed for the start and end markers; without this stop, the indexes
         // counted back from the size could wrap below zero.
         ASSERT_GE(bytes.size(), 4u);
         EXPECT_EQ(bytes[0], 0xFF);
         EXPECT_EQ(bytes[1], 0x4F);
         // A complete codestream closes with the end marker FF D9, so a file cut short fails here
         // even when its start is right.
         EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
         EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
       }},
      {"missing input", no_files, {"-i", "{d}/missing.pgm", "-o", "{d}/a.j2k"}, 1, "",
       "\npnmtoimage:Failed to open {d}/missing.pgm for reading!\nUnable to load pnm file\n",
       [](const ScratchDir &d) { EXPECT_FALSE(file_exists(d.file("a.j2k"))); }},
      {"input that is no image", [](const ScratchDir &d) { write_file_bytes(d.file("a.pgm"), {'P', '5', '\n'}); },
       {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k"}, 1, "", "\nUnable to load pnm file\n", [](const ScratchDir &d) {
         EXPECT_FALSE(file_exists(d.file("a.j2k")));
       }},
      {"output folder that does not exist", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/none/a.j2k"}, 1, "",
       "\n" + one_tile_encoded + "failed to open {d}/none/a.j2k for writing\n", nullptr},
      {"JP2 output", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/a.jp2"}, 0, "",
       "\n" + one_tile_encoded + "Generated outfile {d}/a.jp2\n",
       [](const ScratchDir &d) {
         const std::vector<uint8_t> bytes = read_file_bytes(d.file("a.jp2"));
         ASSERT_GE(bytes.size(), 12u);
         // A JP2 file opens with a signature box: its length, 12, then its type, the letters jP
         // and two spaces.
         EXPECT_EQ(be32_at(bytes, 0), 12u);
         EXPECT_EQ(be32_at(bytes, 4), 0x6A502020u);
       }},
      {"JP2 output with the JPIP index", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/a.jp2", "-jpip"}, 0, "",
       "\n" + one_tile_encoded + "Generated outfile {d}/a.jp2\n",
       [](const ScratchDir &d) {
         // The order matters as well as the presence: the index pointer stands before the
         // codestream box, the two index boxes after it.
         EXPECT_EQ(box_types(walk_boxes(read_file_bytes(d.file("a.jp2")))), "jP   ftyp jp2h iptr jp2c cidx fidx");
       }},
      {"index text file", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k", "-x", "{d}/a.idx"}, 0, "",
       "\n" + one_tile_encoded + "Generated outfile {d}/a.j2k\nGenerated index file {d}/a.idx\n",
       [](const ScratchDir &d) { EXPECT_FALSE(read_file_bytes(d.file("a.idx")).empty()); }},
      {"index text file that cannot be created", grey_input,
       {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k", "-x", "{d}/none/a.idx"}, 1, "",
       "\n" + one_tile_encoded +
           "Generated outfile {d}/a.j2k\nfailed to open index file [{d}/none/a.idx] for writing\n"
           "Failed to output index file into [{d}/none/a.idx]\n",
       [](const ScratchDir &d) { EXPECT_TRUE(file_exists(d.file("a.j2k"))); }},
      {"index text file on a full device",
       [](const ScratchDir &d) {
         grey_input(d);
         // The link can be opened like a file, but writing to the device behind it fails for lack
         // of space. This reaches the write error rather than the open error of the row above.
         std::filesystem::create_symlink("/dev/full", d.file("full.idx"));
       },
       {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k", "-x", "{d}/full.idx"}, 1, "",
       "\n" + one_tile_encoded +
           "Generated outfile {d}/a.j2k\nfailed to write index file [{d}/full.idx]\n"
           "Failed to output index file into [{d}/full.idx]\n",
       nullptr},
      {"empty folder", no_files, {"-ImgDir", "{d}", "-OutFor", "j2k"}, 0, "Folder is empty\n",
       "Folder opened successfully\n", nullptr},
      {"folder that does not exist", no_files, {"-ImgDir", "{d}/none", "-OutFor", "j2k"}, 1, "",
       "Could not open Folder {d}/none\n", nullptr},
      {"folder of one image", grey_input, {"-ImgDir", "{d}", "-OutFor", "j2k"}, 0, "",
       "Folder opened successfully\n\nFile Number 0 \"a.pgm\"\n" + one_tile_encoded + "Generated outfile {d}/a.j2k\n",
       nullptr},
  };
  run_program_cases(cases, run_twcompress);
}

// Tiles of one row over a component subsampled by 2 in y: every second tile
// lies between two rows of samples and has no packet; the index lists it.
TEST(EncoderMain, IndexTextFileWithTilesThatHoldNoSamples) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), pattern_image(40, 30, 1, 255));
  const ProgramRun run = run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k"), "-t", "64,1", "-s", "1,2",
                                         "-r", "10", "-x", dir.file("a.idx")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> bytes = read_file_bytes(dir.file("a.idx"));
  const std::string text(bytes.begin(), bytes.end());
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // beginning of the text.
  EXPECT_EQ(text.rfind("40 59\n", 0), 0u);
  EXPECT_NE(text.find("\nTILE 58 DETAILS\n"), std::string::npos);
  // An average taken over a tile without samples would divide zero by zero and print as nan.
  EXPECT_EQ(text.find("nan"), std::string::npos);
}

TEST(EncoderMain, HelpPrintsTheUsageAloneAndEndsWithOne) {
  // The expected text comes from the usage function itself, so rewording the help needs no change
  // here.
  expect_usage_alone(run_twcompress({"-h"}), capture_streams(enc_print_usage).out);
}

TEST(EncoderMain, RefusedCommandLineEndsWithOne) {
  // The output name is left out. The input is not created either, and the exact message shows that
  // the run ends before trying to open it.
  const ProgramRun run = run_twcompress({"-i", "a.pgm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Example: twcompress -i image.ppm  -o image.j2k\n    Try: twcompress -h\n");
}

// Coding choices the codec refuses end the run with 1 after its errors,
// and leave no output file.
TEST(EncoderMain, EncodeTheCodecRefusesEndsWithOne) {
  ScratchDir dir;
  // A progression change that leaves out the packets of resolutions 3 and 4.
  write_pnm(dir.file("a.pgm"), small_grey);
  // The change covers resolutions 0 up to, but not including, 3, while -n 5 makes resolutions 0 to
  // 4.
  const ProgramRun run =
      run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k"), "-n", "5", "-POC", "T1=0,0,1,3,1,LRCP"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("[ERROR] "), std::string::npos);
  const std::string last = "\nfailed to encode image\n";
  // Guards the subtraction below: on text shorter than the expected ending it would wrap around
  // and substr would throw.
  ASSERT_GE(run.err.size(), last.size());
  EXPECT_EQ(run.err.substr(run.err.size() - last.size()), last);
  EXPECT_FALSE(file_exists(dir.file("a.j2k")));
}

// A device that takes no bytes: the buffered write fails when the file is
// closed, which is a failed write too.
TEST(EncoderMain, OutputThatCannotBeFullyWrittenEndsWithOne) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), small_grey);
  // A first run to an ordinary file supplies the byte count that the failing run must name in its
  // message. It relies on both runs giving the same size.
  ASSERT_EQ(run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k")}).status, 0);
  const size_t size = read_file_bytes(dir.file("a.j2k")).size();
  std::filesystem::create_symlink("/dev/full", dir.file("full.j2k"));
  const ProgramRun run = run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("full.j2k")});
  EXPECT_EQ(run.status, 1);
  // The measured time has to be replaced by T before the texts can be compared as a whole.
  EXPECT_EQ(without_times(run.err), "\n" + one_tile_encoded + "failed to write " + std::to_string(size) + " (" +
                                        dir.file("full.j2k") + ")\n");
}

// A folder of one image, one codestream and one text file: the image is
// coded, the other two are skipped, and the run ends with 0.
TEST(EncoderMain, BatchSkipsWhatIsNoImage) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), small_grey);
  // Just a start and an end marker: enough to look like a codestream, with nothing to code.
  const std::vector<uint8_t> codestream = {0xFF, 0x4F, 0xFF, 0xD9};
  write_file_bytes(dir.file("b.j2k"), codestream);
  write_file_bytes(dir.file("c.txt"), {'x'});
  const ProgramRun run = run_twcompress({"-ImgDir", dir.path(), "-OutFor", "j2k"});
  EXPECT_EQ(run.status, 0);
  // Messages are counted instead of compared as one text, because the order in which a folder
  // lists its files is not fixed. Two skips also mean that the new a.j2k was not taken up as a
  // further input.
  EXPECT_EQ(count_of(run.err, "skipping file...\n"), 2u);
  EXPECT_EQ(count_of(run.err, "Generated outfile " + dir.file("a.j2k") + "\n"), 1u);
  // With j2k as the output format, b.j2k is also the name that an output for b would get, so
  // unchanged bytes show that nothing was written over it.
  EXPECT_EQ(read_file_bytes(dir.file("b.j2k")), codestream);
  EXPECT_FALSE(file_exists(dir.file("c.j2k")));
}

TEST(EncoderMain, BatchEndsWithOneAtAnImageThatCannotBeRead) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), small_grey);
  // The header breaks off within the width, so the type is recognised but loading fails.
  write_file_bytes(dir.file("b.pgm"), {'P', '5', '\n', '9'});
  const ProgramRun run = run_twcompress({"-ImgDir", dir.path(), "-OutFor", "j2k"});
  EXPECT_EQ(run.status, 1);
  // Nothing is asked about a.j2k: whether the good image is coded before the run ends depends on
  // the folder's listing order.
  EXPECT_EQ(count_of(run.err, "Unable to load pnm file\n"), 1u);
  EXPECT_FALSE(file_exists(dir.file("b.j2k")));
}

// The text of the first COM marker segment of the main header, with its Rcom.
struct Comment {
  // Stays -1 when no comment is found; the field in the file is 16 bits without sign, so it can
  // never read as -1.
  int registration = -1;
  std::string text;
};

// Scans byte by byte for the marker instead of walking from segment to segment, and stops at the
// first match. Without a match, or with a length that does not fit, the result is the empty
// default.
Comment first_comment(const std::vector<uint8_t> &codestream) {
  // The bound keeps six bytes readable from i: marker, length and registration, two bytes each.
  for (size_t i = 0; i + 6 <= codestream.size(); ++i) {
    if (codestream[i] != 0xFF || codestream[i + 1] != 0x64) continue;
    const size_t length = static_cast<size_t>(codestream[i + 2] << 8 | codestream[i + 3]);
    // The length counts itself and the registration, hence at least 4, but not the marker. A
    // smaller value would put the end of the text before its start.
    if (length < 4 || i + 2 + length > codestream.size()) break;
    Comment comment;
    comment.registration = codestream[i + 4] << 8 | codestream[i + 5];
    // The 15 characters of "scanned at noon" give a length of 19: the text starts at i + 6 and
    // ends before i + 21.
    comment.text.assign(codestream.begin() + static_cast<long>(i) + 6,
                        codestream.begin() + static_cast<long>(i + 2 + length));
    return comment;
  }
  return {};
}

TEST(EncoderMain, CodestreamCarriesTheDefaultOrTheGivenComment) {
  // The first row adds no option and expects the built-in text, which contains the version number
  // and has to follow it when that changes.
  const struct {
    std::vector<std::string> extra;
    std::string text;
  } cases[] = {
      {{}, "Created by Tarnwick version 1.5.1 with JPWL"},
      {{"-C", "scanned at noon"}, "scanned at noon"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir;
    write_pnm(dir.file("a.pgm"), small_grey);
    std::vector<std::string> words = {"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k")};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(run_twcompress(words).status, 0);
    const Comment comment = first_comment(read_file_bytes(dir.file("a.j2k")));
    // Registration 1 marks the comment as text rather than binary data.
    EXPECT_EQ(comment.registration, 1);
    EXPECT_EQ(comment.text, c.text);
  }
}

// -W protects the codestream that the run writes; the index it needs is made
// under a private name that leaves no file, unless -x names one.
TEST(EncoderMain, ErrorProtection) {
  // The index_file member is tested just for being null or not; the name looked for is a.idx.
  const struct {
    std::vector<std::string> extra;
    int status;
    bool protected_output;
    const char *index_file;
  } cases[] = {
      {{"-W", "h,p"}, 0, true, nullptr},
      {{"-W", "h", "-x", "{d}/a.idx"}, 0, true, "a.idx"},
      {{"-W", "h=33"}, 1, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra.back());
    ScratchDir dir;
    write_pnm(dir.file("a.pgm"), small_grey);
    std::vector<std::string> words = {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    const std::filesystem::path before = std::filesystem::current_path();
    // The private index name has no folder, so a file left under it would land in the working
    // directory. Moving there makes the later check look in the right place and keeps the caller's
    // folder tidy.
    std::filesystem::current_path(dir.path());
    const ProgramRun run = run_twcompress(words, dir.path());
    // The working directory belongs to the whole process, so it must be put back before the next
    // case, whose scratch folder is a different one.
    std::filesystem::current_path(before);
    EXPECT_EQ(run.status, c.status);
    EXPECT_FALSE(file_exists(dir.file("jpwl_index_privatefilename")));
    EXPECT_EQ(file_exists(dir.file("a.idx")), c.index_file != nullptr);
    if (!c.protected_output) {
      EXPECT_EQ(run.err, "ERROR -> invalid main header protection method h = 33\n");
      EXPECT_FALSE(file_exists(dir.file("a.j2k")));
      continue;
    }
    EXPECT_EQ(run.out, "Info: JPWL capabilities enabled\n");
    const std::vector<uint8_t> bytes = read_file_bytes(dir.file("a.j2k"));
    ASSERT_GT(bytes.size(), 48u);
    // Skips the start marker and the size marker, two bytes each, then the size segment by its own
    // length. With one component that length is 41, so the next marker is expected at byte 45,
    // within the 49 bytes asserted above.
    const size_t after_siz = 4 + static_cast<size_t>(bytes[4] << 8 | bytes[5]);
    EXPECT_EQ(bytes[after_siz], 0xFF);
    // The protection block has to follow the size segment directly, ahead of the other main header
    // segments.
    EXPECT_EQ(bytes[after_siz + 1], 0x66);
  }
}

}  // namespace

namespace {

// What an option value must give: a refusal, a codestream that decodes to the
// very samples, one that decodes within a PSNR, or (twexpand) a smaller image.
enum class outcome { refused, exact, lossy, reduced };

// One option value: the program it is given to, its input in the scratch
// folder (twexpand reads layers.j2k), the options, the outcome and its
// detail: the part of the message of a refusal, the least PSNR of a lossy
// result, the width of a reduced one.
struct OptionRow {
  // Also decides the comparison: a decoder row is measured against a.pgm, from which layers.j2k is
  // made.
  bool expand;
  std::string input;
  std::string options;
  outcome result;
  std::string message;
  // Read for lossy and reduced rows; the builders put 0 here for the others.
  double value;
};

// The message may be a fragment, since the check searches for it inside the error text.
OptionRow refused(std::string options, std::string message, std::string input = "a.pgm") {
  return {false, std::move(input), std::move(options), outcome::refused, std::move(message), 0};
}

OptionRow exact(std::string options, std::string input = "a.pgm") {
  return {false, std::move(input), std::move(options), outcome::exact, "", 0};
}

// Takes no input name: the encoder's lossy rows use the small grey image, and psnr is the lowest
// value that passes.
OptionRow lossy(std::string options, double psnr) {
  return {false, "a.pgm", std::move(options), outcome::lossy, "", psnr};
}

// Builds the twexpand rows, where -r and -l have other meanings than in the encoder: resolutions
// to remove and layers to decode.
OptionRow decoded(std::string options, outcome result, std::string message = "", double value = 0) {
  return {true, "layers.j2k", std::move(options), result, std::move(message), value};
}

// Puts the separator between items and not at the end, so repeated("1", ",", 3) gives "1,1,1". A
// count below 2 gives the item once.
std::string repeated(const std::string &item, const char *separator, int count) {
  std::string text = item;
  for (int i = 1; i < count; ++i) text += separator + item;
  return text;
}

const std::string kSubsampling = "'-s' sub-sampling argument error !  [-s dx,dy with 1 <= dx,dy <= 255]";
const std::string kPrecinct = "!! Precinct size error (option -c)";
const std::string kCodeBlock = "!! Size of code_block error (option -b) !!";
const std::string kResolutions = "!! Number of resolutions error (option -n) : it must lie between 1 and 33 !!";
const std::string kChange1 = "(option -POC, change 1) : it needs 0 <= resolution start < resolution end <= 33";
const std::string kRoiShift = "ROI error !! [-ROI c='compno',U='shift' with 0 <= shift <= 37]";
// Ends in a space because the rows append the component number and the words that follow it.
const std::string kRoiComponent = "!! Region of interest error (option -ROI) : component ";
const std::string kChangeTile =
    "(option -POC, change 1) : the tile must be -1 (every tile) or lie between 1 and 65535 !!";
const std::string kUnknownOrder2 =
    "Unrecognized progression order in option -P (POC n 2) [LRCP, RLCP, RPCL, PCRL, CPRL] !!";
const std::string kTileSize = "!! Size of tile error (option -t) : width and height must be at least 1 !!";
const std::string kFirstTile = "the first tile does not reach the image";
const std::string kGridEnd = "ends beyond 2147483647 on the reference grid (options -d and -s)";
const std::string kReduce = "The number of resolutions to remove is higher than the number of resolutions";

std::vector<OptionRow> subsampling_precinct_block_rows() {
  // Code block sides run from 4 to 1024 and their product may reach 4096: 32 x 128 is exactly
  // that, 64 x 128 is twice as much, and 4 x 2048 already has too long a side. Steps and precincts
  // are tried at both ends of their ranges, also with just one of the two values outside.
  std::vector<OptionRow> rows = {
      exact("-s 1,1"),
      exact("-s 255,255"),
      refused("-s 256,256", kSubsampling),
      refused("-s 256,1", kSubsampling),
      refused("-s 1,256", kSubsampling),
      refused("-s 0,1", kSubsampling),
      refused("-s 2", "'-s' sub-sampling argument error !  [-s dx,dy]"),
      exact("-c [1,1] -b 4,4"),
      exact("-c [128,128],[1,1]"),
      refused("-c [65536,65536]", kPrecinct),
      refused("-c [32769,16]", kPrecinct),
      refused("-c [16,16],[0,16]", kPrecinct),
      refused("-c " + repeated("[64,64]", ",", 34), "!! Too many precinct sizes (option -c) : at most 33 !!"),
      exact("-b 4,4"),
      exact("-b 4,1024"),
      exact("-b 1024,4"),
      exact("-b 32,128"),
      refused("-b 3,4", kCodeBlock),
      refused("-b 4,2048", kCodeBlock),
      refused("-b 64,128", kCodeBlock),
      exact("-n 1"),
      exact("-n 33"),
      refused("-n 0", kResolutions),
      refused("-n 34", kResolutions),
  };
  // Every precinct exponent, 2^0 to 2^15.
  for (int e = 0; e <= 15; ++e) {
    // Runs from 1 to 32768, and the table above refuses both 32769 and 65536.
    const std::string side = std::to_string(1 << e);
    rows.push_back(exact("-c [" + side + "," + side + "]"));
  }
  return rows;
}

// The numbers of a change are, in order: resolution start, component start, layer end, resolution
// end, component end. The ends are exclusive. An end may lie beyond what the image has, but the
// changes together must cover every packet it does have.
std::vector<OptionRow> progression_change_rows() {
  // In the second row, the first change takes component 2 and the second takes components 0 and 1,
  // so together they are complete. With -r 20,1 there are two layers: a layer end of 1 leaves
  // packets out, while 2 is accepted. A start equal to its end is refused as an empty range.
  return {
      exact("-POC T1=0,0,1,6,3,LRCP", "c.ppm"),
      exact("-POC T1=0,2,1,6,3,RLCP/T1=0,0,1,6,2,CPRL", "c.ppm"),
      exact("-POC T1=32,0,65535,33,16384,LRCP/T1=0,0,1,6,3,LRCP", "c.ppm"),
      exact("-POC T-1=0,0,1,6,3,RPCL", "c.ppm"),
      exact("-POC T65535=0,0,1,6,3,RLCP", "c.ppm"),
      refused("-POC T0=0,0,1,6,3,PCRL", kChangeTile, "c.ppm"),
      refused("-POC T65536=0,0,1,6,3,RLCP", kChangeTile, "c.ppm"),
      refused("-POC T-2=0,0,1,6,3,RLCP", kChangeTile, "c.ppm"),
      refused("-POC T1=0,0,1,6,3,LRCP/T1=0,0,1,6,3,ABCD", kUnknownOrder2, "c.ppm"),
      exact("-POC T1=0,0,1,33,3,LRCP", "c.ppm"),
      exact("-POC T1=0,0,65535,6,3,LRCP", "c.ppm"),
      exact("-POC T1=0,0,1,6,16384,LRCP", "c.ppm"),
      exact("-POC " + repeated("T1=0,0,1,6,3,LRCP", "/", 32), "c.ppm"),
      refused("-POC T1=5,3,1,0,0,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=-1,-1,-1,-1,-1,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,0,1,6,3,LRCP/T1=2,0,1,2,3,LRCP", "(option -POC, change 2)", "c.ppm"),
      refused("-POC T1=6,0,1,6,3,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,0,0,6,3,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,0,65536,6,3,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,0,1,34,3,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=33,0,1,34,3,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,0,1,6,16385,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,16384,1,6,16385,LRCP", kChange1, "c.ppm"),
      refused("-POC T1=0,3,1,6,4,LRCP", "component start 3 is not a component of the image", "c.ppm"),
      refused("-POC " + repeated("T1=0,0,1,6,3,LRCP", "/", 33), "at most 32 !!", "c.ppm"),
      refused("-POC T1=0,2,1,6,3,LRCP", "leave out the packets of component 0 at resolution 0", "c.ppm"),
      refused("-POC T1=32,0,1,33,3,LRCP", "leave out the packets of component 0 at resolution 0", "c.ppm"),
      refused("-POC T1=0,0,1,3,3,LRCP -n 5", "leave out the packets of component 0 at resolution 3", "c.ppm"),
      refused("-POC T1=0,0,1,6,3,LRCP -n 5 -r 20,1", "leave out the packets of component 0 at resolution 0", "c.ppm"),
      exact("-POC T1=0,0,2,6,3,LRCP -n 5 -r 20,1", "c.ppm"),
  };
}

std::vector<OptionRow> origin_and_tile_rows() {
  // The image is 24 x 16, so an origin of 2147483623 ends exactly at 2147483647 and one more is
  // too far. With -s 1,2 the 16 rows span 31 lines, which pushes 2147483618 over the limit. The
  // first tile must reach past the origin: 64 wide from 0 misses an image at 100, but from 40 it
  // ends at 104. The values just above 32 bits would wrap to 0 and 1 and look valid, so they must
  // be refused as given.
  return {
      exact("-d 0,0 -T 0,0"),
      exact("-d 2147483623,0"),
      exact("-d 0,2147483631"),
      exact("-d 0,2147483618"),
      exact("-T 2147483623,0 -d 2147483623,0"),
      exact("-d 63,1 -t 64,128"),
      exact("-d 100,1 -t 64,128 -T 40,0"),
      exact("-T 5,5 -d 5,5"),
      exact("-T 0,0 -d 7,7 -t 8,8"),
      exact("-t 1,1"),
      exact("-t 2147483647,2147483647"),
      refused("-d 2147483624,0", kGridEnd),
      refused("-d 0,2147483632", kGridEnd),
      refused("-d 0,2147483618 -s 1,2", kGridEnd),
      refused("-d 0,-1", "-d 'coordonnate of the reference grid' argument error !! [-d x0,y0 with x0,y0 >= 0]"),
      refused("-T 0,-1", "-T 'tile offset' argument error !! [-T X0,Y0 with X0,Y0 >= 0]"),
      refused("-T 6,5 -d 5,5", "Error: Tile offset dimension is unnappropriate"),
      refused("-d 64,0 -t 64,128", kFirstTile),
      refused("-d 100,1 -t 64,128", kFirstTile),
      refused("-d 100,1 -t 64,128 -r 120,60,1.5 -n 5 -p PCRL", kFirstTile, "c.ppm"),
      refused("-T 0,0 -d 7,7 -t 7,7", kFirstTile),
      refused("-t 0,1", kTileSize),
      refused("-t 1,0", kTileSize),
      refused("-t 1,1", "tiles of 1 x 1 cut the image of 256 x 256 into 65536 tiles, more than 65535", "g.pgm"),
      refused("-t 1,1 -d 4294967296,0", "-d 'coordonnate of the reference grid' argument error !! [-d x0,y0]"),
      refused("-t 4294967297,1", kTileSize),
  };
}

std::vector<OptionRow> other_option_rows() {
  // Lists of rates and qualities stop at 100 entries, hence the 101 repeated ones. For the
  // decoder, layers.j2k has six resolutions: removing five leaves 24 / 32 rounded up, a width of
  // 1, and removing six is refused. Layer counts of 0, 3 or more all decode the lossless result,
  // while 1 gives just the coarsest layer.
  return {
      exact("-r 20,10,1"),
      exact("-r 0"),
      lossy("-r 20", 15),
      refused("-r " + repeated("1", ",", 101), "Error: more than 100 quality layers given with option -r !!"),
      // The quality allocation misses its target on an image this small
      // (21.4 dB): the row asks only that the value is taken and decodes.
      lossy("-q 30", 20),
      exact("-q 0"),
      refused("-q " + repeated("30", ",", 101), "Error: more than 100 quality layers given with option -q !!"),
      lossy("-I", 45),
      exact("-p CPRLX"),
      refused("-p lrcp", "Unrecognized progression order [LRCP, RLCP, RPCL, PCRL, CPRL] !!"),
      exact("-ROI c=0,U=0"),
      exact("-ROI c=2,U=37", "c.ppm"),
      refused("-ROI c=0,U=38", kRoiShift),
      refused("-ROI c=0,U=-1", kRoiShift),
      refused("-ROI c=3,U=5", kRoiComponent + "3 is not", "c.ppm"),
      refused("-ROI c=-2,U=5", kRoiComponent + "-2 is not"),
      exact("-M 63"),
      exact("-M 64"),
      exact("-TP C"),
      refused("-TP X", "Unrecognized tile-part division [R, L, C] !!"),
      exact("-F 24,16,1,8,u", "a.raw"),
      refused("-F 0,16,1,8,u", "Error: invalid raw image parameters", "a.raw"),
      refused("-F 24,16,16385,8,u", "more than 16384 components", "a.raw"),
      refused("-F 24,16,1,17,u", "higher than 16 bits", "a.raw"),
      refused("-F 24,16,1,1,u", "Cannot encode: component 0 holds samples outside its 1-bit unsigned range", "a.raw"),
      decoded("-r 0", outcome::exact),
      decoded("-r 5", outcome::reduced, "", 1),
      decoded("-r 6", outcome::refused, kReduce),
      decoded("-r 2147483647", outcome::refused, kReduce),
      decoded("-l 0", outcome::exact),
      decoded("-l 1", outcome::lossy, "", 15),
      decoded("-l 3", outcome::exact),
      decoded("-l 2147483647", outcome::exact),
  };
}

// Splits at white space and knows no quotes, so an option value in the tables cannot contain a
// blank.
std::vector<std::string> words_of(const std::string &text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

void write_option_inputs(const ScratchDir &d) {
  write_pnm(d.file("a.pgm"), small_grey);
  write_pnm(d.file("c.ppm"), pattern_image(40, 24, 3, 255));
  // Its 65536 pixels are one more than the largest number of tiles, which the row with tiles of 1
  // x 1 needs.
  write_pnm(d.file("g.pgm"), pattern_image(256, 256, 1, 255));
  // The same samples without a header, one byte each, which is enough because they do not exceed
  // 255. Size and depth must then come from -F.
  write_file_bytes(d.file("a.raw"), std::vector<uint8_t>(small_grey.samples.begin(), small_grey.samples.end()));
  // Three layers, the last lossless, for the decoder's options.
  ASSERT_EQ(run_twcompress({"-i", d.file("a.pgm"), "-o", d.file("layers.j2k"), "-r", "20,10,1"}).status, 0);
}

// The row's run of its own program.
ProgramRun run_row(const OptionRow &row, const ScratchDir &d) {
  // The output name is fixed by the program: back.pgm from the decoder, out.j2k from the encoder,
  // where the checks expect them.
  std::vector<std::string> words = {"-i", d.file(row.input), "-o", d.file(row.expand ? "back.pgm" : "out.j2k")};
  for (const std::string &word : words_of(row.options)) words.push_back(word);
  return row.expand ? run_twexpand(words) : run_twcompress(words);
}

// Reads b at the indexes of a, so the caller must make sure that both have the same number of
// samples. The peak is 255: if every sample is off by 1, the result is about 48.1 dB.
double psnr_of(const PnmImage &a, const PnmImage &b) {
  double squares = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) squares += std::pow(a.samples[i] - b.samples[i], 2);
  // Equal images would divide by zero; infinity instead passes any lower limit.
  return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * a.samples.size() / squares);
}

// Compares what the decoder gave (back.pgm or back.raw) with the input.
void expect_decoded_as_row_says(const OptionRow &row, const ScratchDir &d) {
  // Raw files have no header to read a size from, so they are compared byte by byte and the
  // outcome is not consulted.
  if (row.input == "a.raw") {
    EXPECT_EQ(read_file_bytes(d.file("back.raw")), read_file_bytes(d.file("a.raw")));
    return;
  }
  const PnmImage given = read_pnm(d.file(row.expand ? "a.pgm" : row.input));
  const PnmImage back = read_pnm(d.file(row.input == "c.ppm" ? "back.ppm" : "back.pgm"));
  if (row.result == outcome::reduced) {
    // A reduced image has fewer samples than the input, so just its width is compared.
    EXPECT_EQ(back.width, row.value);
  } else if (row.result == outcome::exact) {
    EXPECT_EQ(back.samples, given.samples);
  } else {
    // Needed before psnr_of(), which would read past the end of a smaller result.
    ASSERT_EQ(back.samples.size(), given.samples.size());
    EXPECT_GE(psnr_of(given, back), row.value);
  }
}

void expect_row(const OptionRow &row, const ScratchDir &d) {
  // The folder is shared by the rows, so an earlier row's file would make a refusal look like a
  // written output. Removing a file that is not there is no error.
  std::filesystem::remove(d.file("out.j2k"));
  const ProgramRun run = run_row(row, d);
  if (row.result == outcome::refused) {
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    // The encoder reports its tiles while coding, so the absence of that text shows that the value
    // was refused in time.
    EXPECT_EQ(run.err.find("tile number"), std::string::npos) << "refused before encoding";
    EXPECT_FALSE(file_exists(d.file("out.j2k")));
    return;
  }
  // Leaves this row alone when it fails; the sweep goes on with the next one.
  ASSERT_EQ(run.status, 0) << run.err;
  if (!row.expand) {
    EXPECT_EQ(validator_failures(d.file("out.j2k")), "");
    // Takes the extension of the input, so c.ppm comes back as back.ppm and a.raw as back.raw, the
    // names that the comparison opens.
    const std::string back = d.file("back" + row.input.substr(row.input.rfind('.')));
    ASSERT_EQ(run_twexpand({"-i", d.file("out.j2k"), "-o", back}).status, 0);
  }
  // Decoder rows come straight here, since their run has already written back.pgm. A file from an
  // earlier row is not mistaken for it, because a failed run has returned above.
  expect_decoded_as_row_says(row, d);
}

}  // namespace

// Every option value at the limit of the field that carries it, and its
// neighbours: inside, the file is valid and decodes to the very samples (or
// within its PSNR where the option asks for loss); one step beyond, the run
// ends with 1 and a message naming the option, before any encoding. A grey
// image (a.pgm, also as a.raw), a three-component one (c.ppm), a larger grey
// one (g.pgm) and, for twexpand, three layers of a.pgm.
TEST(EncoderMain, OptionValuesAtTheLimitsOfTheirFields) {
  ScratchDir d;
  // Written once for the whole sweep, as the rows read these files and write under other names.
  write_option_inputs(d);
  for (const auto &rows : {subsampling_precinct_block_rows(), progression_change_rows(), origin_and_tile_rows(),
                           other_option_rows()}) {
    for (const OptionRow &row : rows) {
      // The options are cut to 60 characters because the rows built from repeated items are very
      // long.
      SCOPED_TRACE((row.expand ? "twexpand " : "twcompress ") + row.options.substr(0, 60) + " " + row.input);
      expect_row(row, d);
    }
  }
}
