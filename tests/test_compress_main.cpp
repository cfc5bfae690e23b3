// twcompress as a whole: messages, exit statuses and the files it leaves.
#include <gtest/gtest.h>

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

const PnmImage small_grey = pattern_image(24, 16, 1, 255);

// One encoded tile of a successful single-image run, on the standard error stream.
const std::string one_tile_encoded = "[INFO] tile number 1 / 1\n[INFO] - tile encoded in T s\n";

void grey_input(const ScratchDir &d) { write_pnm(d.file("a.pgm"), small_grey); }

TEST(EncoderMain, MessagesAndStatuses) {
  const std::vector<ProgramCase> cases = {
      {"single image", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/a.j2k"}, 0, "",
       "\n" + one_tile_encoded + "Generated outfile {d}/a.j2k\n",
       [](const ScratchDir &d) {
         const std::vector<uint8_t> bytes = read_file_bytes(d.file("a.j2k"));
         ASSERT_GE(bytes.size(), 4u);
         EXPECT_EQ(bytes[0], 0xFF);
         EXPECT_EQ(bytes[1], 0x4F);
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
         EXPECT_EQ(be32_at(bytes, 0), 12u);
         EXPECT_EQ(be32_at(bytes, 4), 0x6A502020u);
       }},
      {"JP2 output with the JPIP index", grey_input, {"-i", "{d}/a.pgm", "-o", "{d}/a.jp2", "-jpip"}, 0, "",
       "\n" + one_tile_encoded + "Generated outfile {d}/a.jp2\n",
       [](const ScratchDir &d) {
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
  EXPECT_EQ(text.rfind("40 59\n", 0), 0u);
  EXPECT_NE(text.find("\nTILE 58 DETAILS\n"), std::string::npos);
  EXPECT_EQ(text.find("nan"), std::string::npos);
}

TEST(EncoderMain, HelpPrintsTheUsageAloneAndEndsWithOne) {
  expect_usage_alone(run_twcompress({"-h"}), capture_streams(enc_print_usage).out);
}

TEST(EncoderMain, RefusedCommandLineEndsWithOne) {
  const ProgramRun run = run_twcompress({"-i", "a.pgm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Example: twcompress -i image.ppm  -o image.j2k\n    Try: twcompress -h\n");
}

// Coding choices the codec refuses end the run with 1 after its errors,
// and leave no output file.
TEST(EncoderMain, EncodeTheCodecRefusesEndsWithOne) {
  ScratchDir dir;
  // One-sample tiles over 257 x 256 samples: more tiles than a codestream can number.
  write_pnm(dir.file("a.pgm"), pattern_image(257, 256, 1, 255));
  const ProgramRun run = run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k"), "-t", "1,1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("[ERROR] "), std::string::npos);
  const std::string last = "\nfailed to encode image\n";
  ASSERT_GE(run.err.size(), last.size());
  EXPECT_EQ(run.err.substr(run.err.size() - last.size()), last);
  EXPECT_FALSE(file_exists(dir.file("a.j2k")));
}

// A device that takes no bytes: the buffered write fails when the file is
// closed, which is a failed write too.
TEST(EncoderMain, OutputThatCannotBeFullyWrittenEndsWithOne) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), small_grey);
  ASSERT_EQ(run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("a.j2k")}).status, 0);
  const size_t size = read_file_bytes(dir.file("a.j2k")).size();
  std::filesystem::create_symlink("/dev/full", dir.file("full.j2k"));
  const ProgramRun run = run_twcompress({"-i", dir.file("a.pgm"), "-o", dir.file("full.j2k")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(without_times(run.err), "\n" + one_tile_encoded + "failed to write " + std::to_string(size) + " (" +
                                        dir.file("full.j2k") + ")\n");
}

// A folder of one image, one codestream and one text file: the image is
// coded, the other two are skipped, and the run ends with 0.
TEST(EncoderMain, BatchSkipsWhatIsNoImage) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), small_grey);
  const std::vector<uint8_t> codestream = {0xFF, 0x4F, 0xFF, 0xD9};
  write_file_bytes(dir.file("b.j2k"), codestream);
  write_file_bytes(dir.file("c.txt"), {'x'});
  const ProgramRun run = run_twcompress({"-ImgDir", dir.path(), "-OutFor", "j2k"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.err, "skipping file...\n"), 2u);
  EXPECT_EQ(count_of(run.err, "Generated outfile " + dir.file("a.j2k") + "\n"), 1u);
  EXPECT_EQ(read_file_bytes(dir.file("b.j2k")), codestream);
  EXPECT_FALSE(file_exists(dir.file("c.j2k")));
}

TEST(EncoderMain, BatchEndsWithOneAtAnImageThatCannotBeRead) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), small_grey);
  write_file_bytes(dir.file("b.pgm"), {'P', '5', '\n', '9'});
  const ProgramRun run = run_twcompress({"-ImgDir", dir.path(), "-OutFor", "j2k"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(count_of(run.err, "Unable to load pnm file\n"), 1u);
  EXPECT_FALSE(file_exists(dir.file("b.j2k")));
}

// The text of the first COM marker segment of the main header, with its Rcom.
struct Comment {
  int registration = -1;
  std::string text;
};

Comment first_comment(const std::vector<uint8_t> &codestream) {
  for (size_t i = 0; i + 6 <= codestream.size(); ++i) {
    if (codestream[i] != 0xFF || codestream[i + 1] != 0x64) continue;
    const size_t length = static_cast<size_t>(codestream[i + 2] << 8 | codestream[i + 3]);
    if (length < 4 || i + 2 + length > codestream.size()) break;
    Comment comment;
    comment.registration = codestream[i + 4] << 8 | codestream[i + 5];
    comment.text.assign(codestream.begin() + static_cast<long>(i) + 6,
                        codestream.begin() + static_cast<long>(i + 2 + length));
    return comment;
  }
  return {};
}

TEST(EncoderMain, CodestreamCarriesTheDefaultOrTheGivenComment) {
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
    EXPECT_EQ(comment.registration, 1);
    EXPECT_EQ(comment.text, c.text);
  }
}

// -W protects the codestream that the run writes; the index it needs is made
// under a private name that leaves no file, unless -x names one.
TEST(EncoderMain, ErrorProtection) {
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
    std::filesystem::current_path(dir.path());
    const ProgramRun run = run_twcompress(words, dir.path());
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
    const size_t after_siz = 4 + static_cast<size_t>(bytes[4] << 8 | bytes[5]);
    EXPECT_EQ(bytes[after_siz], 0xFF);
    EXPECT_EQ(bytes[after_siz + 1], 0x66);
  }
}

}  // namespace

// Every option value at the limit of the codestream field that carries it:
// inside, the file is valid and decodes to the very samples; one step
// beyond, the run ends with 1 and a message naming the option, before any
// encoding. A grey image (a.pgm) and a three-component one (c.ppm).
TEST(EncoderMain, OptionValuesAtTheLimitsOfTheirFields) {
  const struct {
    std::string options;
    const char *input;
    std::string refusal;  // "" for a value that is encoded
  } cases[] = {
      {"-s 255,255", "a.pgm", ""},
      {"-s 256,1", "a.pgm", "'-s' sub-sampling argument error"},
      {"-s 1,256", "a.pgm", "'-s' sub-sampling argument error"},
      {"-s 0,1", "a.pgm", "'-s' sub-sampling argument error"},
      {"-c [32768,32768]", "a.pgm", ""},
      {"-c [1,1] -b 4,4", "a.pgm", ""},
      {"-c [65536,65536]", "a.pgm", "(option -c)"},
      {"-c [32769,16]", "a.pgm", "(option -c)"},
      {"-c [16,16],[0,16]", "a.pgm", "(option -c)"},
      {"-POC T1=0,0,1,6,3,LRCP", "c.ppm", ""},
      {"-POC T1=0,2,1,6,3,RLCP/T1=0,0,1,6,2,CPRL", "c.ppm", ""},
      {"-POC T1=32,0,65535,33,16384,LRCP/T1=0,0,1,6,3,LRCP", "c.ppm", ""},
      {"-POC T1=5,3,1,0,0,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=-1,-1,-1,-1,-1,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=0,0,1,6,3,LRCP/T1=2,0,1,2,3,LRCP", "c.ppm", "(option -POC, change 2)"},
      {"-POC T1=0,0,0,6,3,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=0,0,65536,6,3,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=0,0,1,34,3,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=33,0,1,34,3,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=0,16384,1,6,16385,LRCP", "c.ppm", "(option -POC, change 1)"},
      {"-POC T1=0,3,1,6,4,LRCP", "c.ppm", "component start 3 is not a component of the image"},
      {"-POC T1=0,2,1,6,3,LRCP", "c.ppm", "leave out the packets of component 0 at resolution 0"},
      {"-POC T1=32,0,1,33,3,LRCP", "c.ppm", "leave out the packets of component 0 at resolution 0"},
      {"-POC T1=0,0,1,3,3,LRCP -n 5", "c.ppm", "leave out the packets of component 0 at resolution 3"},
      {"-POC T1=0,0,1,6,3,LRCP -n 5 -r 20,1", "c.ppm", "leave out the packets of component 0 at resolution 0"},
      {"-POC T1=0,0,2,6,3,LRCP -n 5 -r 20,1", "c.ppm", ""},
      {"-d 0,0 -T 0,0", "a.pgm", ""},
      {"-d 0,-1", "a.pgm", "-d 'coordonnate of the reference grid' argument error"},
      {"-T 0,-1", "a.pgm", "-T 'tile offset' argument error"},
      {"-d 63,1 -t 64,128", "a.pgm", ""},
      {"-d 100,1 -t 64,128 -T 40,0", "a.pgm", ""},
      {"-d 64,0 -t 64,128", "a.pgm", "the first tile does not reach the image"},
      {"-d 100,1 -t 64,128", "a.pgm", "the first tile does not reach the image"},
      {"-d 100,1 -t 64,128 -r 120,60,1.5 -n 5 -p PCRL", "c.ppm", "the first tile does not reach the image"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    ScratchDir dir;
    const PnmImage image = std::string(c.input) == "a.pgm" ? small_grey : pattern_image(20, 12, 3, 255);
    write_pnm(dir.file(c.input), image);
    std::vector<std::string> words = {"-i", dir.file(c.input), "-o", dir.file("a.j2k")};
    std::istringstream options(c.options);
    for (std::string word; options >> word;) words.push_back(word);
    const ProgramRun run = run_twcompress(words);
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("tile number"), std::string::npos) << "refused before encoding";
      EXPECT_FALSE(file_exists(dir.file("a.j2k")));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(validator_failures(dir.file("a.j2k")), "");
    const std::string decoded = dir.file(std::string("b.") + (image.depth == 1 ? "pgm" : "ppm"));
    ASSERT_EQ(run_twexpand({"-i", dir.file("a.j2k"), "-o", decoded}).status, 0);
    EXPECT_EQ(read_pnm(decoded).samples, image.samples);
  }
}
