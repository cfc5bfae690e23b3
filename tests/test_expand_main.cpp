// twexpand as a whole, and both programs together: messages, exit statuses,
// round trips of PNM images through codestream files, and the index text files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "color.h"
#include "expand_cmdline.h"
#include "jp2_boxes.h"
#include "jpt_messages.h"
#include "program_support.h"

namespace {

const PnmImage small_grey = pattern_image(24, 16, 1, 255);

// The decoder's information messages for a one-tile codestream.
const std::string one_tile_decoded =
    "[INFO] tile 1 of 1\n[INFO] - tiers-1 took T s\n[INFO] - dwt took T s\n[INFO] - tile decoded in T s\n";

// Writes the image as name.ext and encodes it into codestream, with the extra words.
void encode_image(const ScratchDir &d, const PnmImage &image, const std::string &name,
                  const std::string &codestream, const std::vector<std::string> &extra = {}) {
  write_pnm(d.file(name), image);
  std::vector<std::string> words = {"-i", d.file(name), "-o", d.file(codestream)};
  words.insert(words.end(), extra.begin(), extra.end());
  const ProgramRun run = run_twcompress(words);
  ASSERT_EQ(run.status, 0) << run.err;
}

void grey_codestream(const ScratchDir &d) { encode_image(d, small_grey, "a.pgm", "a.j2k"); }

TEST(DecoderMain, MessagesAndStatuses) {
  const std::vector<ProgramCase> cases = {
      {"single file", grey_codestream, {"-i", "{d}/a.j2k", "-o", "{d}/b.pgm"}, 0,
       one_tile_decoded + "Generated Outfile {d}/b.pgm\n", "\n"},
      {"missing input", no_files, {"-i", "{d}/none.j2k", "-o", "{d}/b.pgm"}, 1, "",
       "\nERROR -> failed to open {d}/none.j2k for reading\n"},
      {"empty input", [](const ScratchDir &d) { write_file_bytes(d.file("a.j2k"), {}); },
       {"-i", "{d}/a.j2k", "-o", "{d}/b.pgm"}, 1, "", "\nERROR -> twexpand: failed to decode image!\n"},
      {"input that is a folder", [](const ScratchDir &d) { std::filesystem::create_directory(d.file("a.j2k")); },
       {"-i", "{d}/a.j2k", "-o", "{d}/b.pgm"}, 1, "", "\nERROR -> twexpand: failed to decode image!\n"},
      {"output folder that does not exist", grey_codestream, {"-i", "{d}/a.j2k", "-o", "{d}/none/b.pgm"}, 1,
       one_tile_decoded + "Outfile {d}/none/b.pgm not generated\n",
       "\nERROR -> failed to open {d}/none/b.pgm for writing\n"},
      {"output device that is full",
       [](const ScratchDir &d) {
         grey_codestream(d);
         std::filesystem::create_symlink("/dev/full", d.file("full.pgm"));
       },
       {"-i", "{d}/a.j2k", "-o", "{d}/full.pgm"}, 1, one_tile_decoded + "Outfile {d}/full.pgm not generated\n",
       "\nERROR -> failed to write {d}/full.pgm\n"},
      {"PGX output, one file per component", grey_codestream, {"-i", "{d}/a.j2k", "-o", "{d}/b.pgx"}, 0,
       one_tile_decoded + "Generated Outfile {d}/b.pgx\n", "\n",
       [](const ScratchDir &d) {
         EXPECT_TRUE(file_exists(d.file("b_0.pgx")));
         EXPECT_FALSE(file_exists(d.file("b.pgx")));
       }},
      {"index text file", grey_codestream, {"-i", "{d}/a.j2k", "-o", "{d}/b.pgm", "-x", "{d}/b.idx"}, 0,
       one_tile_decoded + "Generated Outfile {d}/b.pgm\n", "\nGenerated index file {d}/b.idx\n"},
      {"index text file that cannot be created", grey_codestream,
       {"-i", "{d}/a.j2k", "-o", "{d}/b.pgm", "-x", "{d}/none/b.idx"}, 1,
       one_tile_decoded + "Generated Outfile {d}/b.pgm\n",
       "\nfailed to open index file [{d}/none/b.idx] for writing\nFailed to output index file\n"},
      {"empty folder", no_files, {"-ImgDir", "{d}", "-OutFor", "pgm"}, 1, "Folder is empty\n",
       "Folder opened successfully\n"},
      {"folder that does not exist", no_files, {"-ImgDir", "{d}/none", "-OutFor", "pgm"}, 1, "",
       "Could not open Folder {d}/none\n"},
  };
  run_program_cases(cases, run_twexpand);
}

TEST(DecoderMain, HelpPrintsTheUsageAloneAndEndsWithOne) {
  expect_usage_alone(run_twexpand({"-h"}), capture_streams(dec_print_usage).out);
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the library refuses to decode ends the run with 1 after its errors,
// the library's reason first: codestreams, JP2 files and JPT-streams alike.
TEST(DecoderMain, WhatTheLibraryCannotDecodeEndsWithOneAfterItsReason) {
  const auto bytes_in = [](const char *name, bytes_t bytes) {
    return [=](const ScratchDir &d) { write_file_bytes(d.file(name), bytes); };
  };
  const bytes_t no_codestream = {'n', 'o', ' ', 'c', 'o', 'd', 'e', 's', 't'};
  const struct {
    const char *name;
    std::function<void(const ScratchDir &)> prepare;
    const char *input;
    std::vector<std::string> extra;
    std::string reason;
  } cases[] = {
      {"bytes that are no codestream", bytes_in("a.j2k", no_codestream), "a.j2k", {}, "expected a marker"},
      {"more levels discarded than the codestream has", grey_codestream, "a.j2k", {"-r", "9"}, "[ERROR] "},
      {"bytes that are no JP2 file", bytes_in("a.jp2", no_codestream), "a.jp2", {},
       "[ERROR] Box of type 6f646573 at 0 has a length of 1852776547 bytes: it needs 8 to 9\n"
       "[ERROR] Failed to decode jp2 structure\n"},
      {"JP2 file without codestream box", bytes_in("a.jp2", concat({signature_box(), ftyp_box()})), "a.jp2", {},
       "[ERROR] Failed to decode jp2 structure\n"},
      {"JP2 file of a broken codestream",
       bytes_in("a.jp2", jp2_file(ihdr_box(4, 4, 1, 7), {colr_enumerated(17)}, no_codestream)), "a.jp2", {},
       "[ERROR] Failed to decode J2K image\n"},
      {"JPT-stream without main header", bytes_in("a.jpt", {0x45, 0x04, 0x00, 0x01, 0xff}), "a.jpt", {},
       "[ERROR] [JPT-stream] : Expecting Main header first [class_Id 4] !\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.prepare(dir);
    std::vector<std::string> words = {"-i", dir.file(c.input), "-o", dir.file("b.pgm")};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    const ProgramRun run = run_twexpand(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_TRUE(ends_with(run.err, "\nERROR -> twexpand: failed to decode image!\n")) << run.err;
    EXPECT_FALSE(file_exists(dir.file("b.pgm")));
  }
}

// A folder of a codestream, an image and a text file: the codestream is
// decoded, the image is skipped as no codestream ("..") and the text file as
// no known format ("...").
TEST(DecoderMain, BatchSkipsWhatIsNoCodestream) {
  ScratchDir dir;
  encode_image(dir, small_grey, "b.pgm", "a.j2k");
  write_file_bytes(dir.file("c.txt"), {'x'});
  const ProgramRun run = run_twexpand({"-ImgDir", dir.path(), "-OutFor", "PGM"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.err, "skipping file..\n"), 1u);
  EXPECT_EQ(count_of(run.err, "skipping file...\n"), 1u);
  EXPECT_EQ(count_of(run.out, "Generated Outfile " + dir.file("a.ppm") + "\n"), 1u);
  EXPECT_EQ(read_pnm(dir.file("a.ppm")).samples, small_grey.samples);
}

// An output that cannot be written (a folder holds its name) makes the run end
// with 1, after the other files of the batch were written.
TEST(DecoderMain, BatchGoesOnAfterAFailedWriteAndEndsWithOne) {
  ScratchDir dir;
  encode_image(dir, small_grey, "a.pgm", "a.j2k");
  encode_image(dir, small_grey, "b.pgm", "b.j2k");
  std::filesystem::remove(dir.file("a.pgm"));
  std::filesystem::remove(dir.file("b.pgm"));
  std::filesystem::create_directory(dir.file("a.ppm"));
  const ProgramRun run = run_twexpand({"-ImgDir", dir.path(), "-OutFor", "ppm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(count_of(run.out, "Outfile " + dir.file("a.ppm") + " not generated\n"), 1u);
  EXPECT_EQ(count_of(run.out, "Generated Outfile " + dir.file("b.ppm") + "\n"), 1u);
  EXPECT_EQ(read_pnm(dir.file("b.ppm")).samples, small_grey.samples);
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  const char *name;
  PnmImage image;
  const char *input;   // the file name the encoder reads
  const char *output;  // the file name the decoder writes
};

const std::vector<RoundTripCase> &round_trip_cases() {
  static const std::vector<RoundTripCase> cases = {
      {"PGM 8 bits", pattern_image(37, 23, 1, 255), "grey8.pgm", "grey8.pgm"},
      {"PGM 12 bits", pattern_image(20, 31, 1, 4095), "grey12.pgm", "grey12.pgm"},
      {"PPM 8 bits", pattern_image(33, 17, 3, 255), "rgb8.ppm", "rgb8.ppm"},
      {"PPM 16 bits", pattern_image(9, 12, 3, 65535), "rgb16.ppm", "rgb16.ppm"},
      {"PAM grey with alpha", pattern_image(19, 21, 2, 255), "ga.pam", "ga.ppm"},
      {"PAM RGB with alpha", pattern_image(26, 14, 4, 255), "rgba.pam", "rgba.ppm"},
  };
  return cases;
}

void expect_same_image(const PnmImage &decoded, const PnmImage &original) {
  EXPECT_EQ(decoded.width, original.width);
  EXPECT_EQ(decoded.height, original.height);
  EXPECT_EQ(decoded.depth, original.depth);
  EXPECT_EQ(decoded.maxval, original.maxval);
  EXPECT_TRUE(decoded.samples == original.samples);
}

// Through a codestream, a JP2 file and a JP2 file with the JPIP index.
TEST(ProgramsRoundTrip, SingleFilesComeBackExactly) {
  const struct {
    const char *name;
    std::vector<std::string> extra;
  } containers[] = {{"coded.j2k", {}}, {"coded.jp2", {}}, {"coded.jp2", {"-jpip"}}};
  for (const auto &container : containers) {
    for (const RoundTripCase &c : round_trip_cases()) {
      SCOPED_TRACE(std::string(c.name) + " in " + container.name + (container.extra.empty() ? "" : " -jpip"));
      ScratchDir dir;
      encode_image(dir, c.image, c.input, container.name, container.extra);
      const std::string out = dir.file(std::string("out_") + c.output);
      const ProgramRun run = run_twexpand({"-i", dir.file(container.name), "-o", out});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "\n");
      expect_same_image(read_pnm(out), c.image);
    }
  }
}

// A JPT-stream made of a codestream's main header and tile-parts decodes
// like the codestream.
TEST(ProgramsRoundTrip, JPTStreamOfACodestream) {
  const PnmImage original = pattern_image(40, 30, 3, 255);
  ScratchDir dir;
  encode_image(dir, original, "a.ppm", "a.j2k", {"-t", "16,16"});
  write_file_bytes(dir.file("a.jpt"), stream_of(messages_of(read_file_bytes(dir.file("a.j2k")), true)));
  const ProgramRun run = run_twexpand({"-i", dir.file("a.jpt"), "-o", dir.file("b.ppm")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "\n");
  expect_same_image(read_pnm(dir.file("b.ppm")), original);
  // A JPT-stream fills no index: the index text file is reported missing
  // and the run ends with 1, the image written all the same.
  const ProgramRun indexed = run_twexpand({"-i", dir.file("a.jpt"), "-o", dir.file("c.ppm"), "-x", dir.file("c.idx")});
  EXPECT_EQ(indexed.status, 1);
  expect_same_image(read_pnm(dir.file("c.ppm")), original);
  EXPECT_EQ(indexed.err, "\nFailed to output index file\n");
  EXPECT_FALSE(file_exists(dir.file("c.idx")));
}

// A JP2 file's colour box decides what is written: sYCC samples are turned
// into RGB, an ICC profile is dropped and the samples are written as they are.
TEST(ProgramsRoundTrip, JP2ColourBoxesOfTheDecodedImage) {
  const PnmImage original = pattern_image(30, 20, 3, 255);
  ScratchDir dir;
  encode_image(dir, original, "a.ppm", "a.j2k", {"-n", "3"});
  const bytes_t codestream = read_file_bytes(dir.file("a.j2k"));
  const bytes_t ihdr = ihdr_box(20, 30, 3, 7);
  write_file_bytes(dir.file("sycc.jp2"), jp2_file(ihdr, {colr_enumerated(18)}, codestream));
  write_file_bytes(dir.file("icc.jp2"), jp2_file(ihdr, {colr_icc({'p', 'r', 'o', 'f'})}, codestream));
  ASSERT_EQ(run_twexpand({"-i", dir.file("icc.jp2"), "-o", dir.file("icc.ppm")}).status, 0);
  expect_same_image(read_pnm(dir.file("icc.ppm")), original);
  ASSERT_EQ(run_twexpand({"-i", dir.file("sycc.jp2"), "-o", dir.file("sycc.ppm")}).status, 0);
  PnmImage converted = original;
  for (size_t i = 0; i + 2 < converted.samples.size(); i += 3) {
    const rgb_sample rgb = color_convert_sample(128, 255, original.samples[i], original.samples[i + 1],
                                                original.samples[i + 2]);
    converted.samples[i] = rgb.r;
    converted.samples[i + 1] = rgb.g;
    converted.samples[i + 2] = rgb.b;
  }
  expect_same_image(read_pnm(dir.file("sycc.ppm")), converted);
}

// Every image of one folder is encoded, the codestreams are moved to a second
// folder and decoded there: each comes back as name.ppm.
TEST(ProgramsRoundTrip, BatchFoldersComeBackExactly) {
  ScratchDir images, codestreams;
  for (const RoundTripCase &c : round_trip_cases()) write_pnm(images.file(c.input), c.image);
  ASSERT_EQ(run_twcompress({"-ImgDir", images.path(), "-OutFor", "j2k"}).status, 0);
  for (const RoundTripCase &c : round_trip_cases()) {
    const std::string base = std::filesystem::path(c.input).stem().string();
    std::filesystem::rename(images.file(base + ".j2k"), codestreams.file(base + ".j2k"));
  }
  const ProgramRun run = run_twexpand({"-ImgDir", codestreams.path(), "-OutFor", "ppm"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const RoundTripCase &c : round_trip_cases()) {
    SCOPED_TRACE(c.name);
    expect_same_image(read_pnm(codestreams.file(std::filesystem::path(c.input).stem().string() + ".ppm")), c.image);
  }
}

// The sample at (x, y) of component c.
int sample_at(const PnmImage &image, int x, int y, int c) {
  return image.samples[static_cast<size_t>((y * image.width + x) * image.depth + c)];
}

// -r n gives an image of ceil(size / 2^n) whose samples follow the original
// taken at every 2^n-th position; a smooth image keeps them close.
TEST(ProgramsRoundTrip, ReducedResolutions) {
  const PnmImage original = pattern_image(41, 29, 3, 255);
  ScratchDir dir;
  encode_image(dir, original, "a.ppm", "a.j2k");
  const struct {
    int reduce, width, height;
  } cases[] = {{0, 41, 29}, {1, 21, 15}, {2, 11, 8}, {3, 6, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reduce);
    const std::string out = dir.file("r" + std::to_string(c.reduce) + ".ppm");
    ASSERT_EQ(run_twexpand({"-i", dir.file("a.j2k"), "-o", out, "-r", std::to_string(c.reduce)}).status, 0);
    const PnmImage reduced = read_pnm(out);
    ASSERT_EQ(reduced.width, c.width);
    ASSERT_EQ(reduced.height, c.height);
    ASSERT_EQ(reduced.samples.size(), static_cast<size_t>(c.width * c.height * 3));
    int worst = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int k = 0; k < 3; ++k) {
          const int step = 1 << c.reduce;
          const int ox = std::min(x * step, original.width - 1), oy = std::min(y * step, original.height - 1);
          worst = std::max(worst, std::abs(sample_at(reduced, x, y, k) - sample_at(original, ox, oy, k)));
        }
    EXPECT_LE(worst, 12);
    if (c.reduce == 0) {
      EXPECT_TRUE(reduced.samples == original.samples);
    }
  }
}

double mean_squared_error(const PnmImage &a, const PnmImage &b) {
  if (a.samples.size() != b.samples.size()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double difference = a.samples[i] - b.samples[i];
    sum += difference * difference;
  }
  return sum / static_cast<double>(a.samples.size());
}

// Three layers at ratios 30, 10 and 1: each decoded layer more brings the image
// closer, and all three give it back exactly.
TEST(ProgramsRoundTrip, QualityLayers) {
  const PnmImage original = pattern_image(48, 40, 3, 255);
  ScratchDir dir;
  encode_image(dir, original, "a.ppm", "a.j2k", {"-r", "30,10,1"});
  std::vector<double> errors;
  for (int layers = 1; layers <= 4; ++layers) {
    const std::string out = dir.file("l" + std::to_string(layers) + ".ppm");
    ASSERT_EQ(run_twexpand({"-i", dir.file("a.j2k"), "-o", out, "-l", std::to_string(layers)}).status, 0);
    errors.push_back(mean_squared_error(read_pnm(out), original));
  }
  EXPECT_GT(errors[0], errors[1]);
  EXPECT_GT(errors[1], 0.0);
  EXPECT_EQ(errors[2], 0.0);
  EXPECT_EQ(errors[3], 0.0);
}

}  // namespace

// The built programs return what their main loops return as exit status.
int exit_status_of(const std::string &command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramsRoundTrip, BuiltProgramsEndWithTheStatusOfTheirRun) {
  const std::string twcompress = TWCOMPRESS_PATH, twexpand = TWEXPAND_PATH;
  ScratchDir dir;
  write_pnm(dir.file("a.ppm"), pattern_image(16, 8, 3, 255));
  EXPECT_EQ(exit_status_of(twcompress + " -i " + dir.file("a.ppm") + " -o " + dir.file("a.j2k")), 0);
  EXPECT_EQ(exit_status_of(twexpand + " -i " + dir.file("a.j2k") + " -o " + dir.file("b.ppm")), 0);
  EXPECT_EQ(read_pnm(dir.file("b.ppm")).samples, pattern_image(16, 8, 3, 255).samples);
  EXPECT_EQ(exit_status_of(twcompress + " -h"), 1);
  EXPECT_EQ(exit_status_of(twexpand + " -i " + dir.file("none.j2k") + " -o " + dir.file("b.ppm")), 1);
}

// ---------------------------------------------------------------- index text files

// The rows of an index text file that hold positions in the codestream.
struct IndexPositions {
  std::vector<std::vector<long>> tile_parts;  // part_nb tileno start_pack num_packs start_pos end_tph_pos end_pos
  std::vector<std::vector<long>> packets;     // the nine numbers of each packet row, without distortion
  std::vector<std::vector<long>> markers;     // type start_pos length
};

std::vector<long> numbers_of(const std::string &line, size_t count, bool hexadecimal_first = false) {
  std::istringstream in(line);
  std::vector<long> numbers;
  long value = 0;
  if (hexadecimal_first && in >> std::hex >> value) numbers.push_back(value);
  in >> std::dec;
  while (numbers.size() < count && in >> value) numbers.push_back(value);
  return numbers;
}

std::string text_of(const std::string &path) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

IndexPositions read_index_positions(const std::string &path) {
  std::istringstream text(text_of(path));
  enum { other, tile_parts, packets, markers } section = other;
  IndexPositions positions;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("TILE ", 0) == 0) {
      section = tile_parts;
    } else if (line == "LRCP") {
      section = packets;
    } else if (line == "MARKER LIST") {
      section = markers;
    } else if (line.empty()) {
      section = other;
    } else if (section == tile_parts && numbers_of(line, 7).size() == 7) {
      positions.tile_parts.push_back(numbers_of(line, 7));
    } else if (section == packets && numbers_of(line, 9).size() == 9) {
      positions.packets.push_back(numbers_of(line, 9));
    } else if (section == markers && numbers_of(line, 3, true).size() == 3) {
      positions.markers.push_back(numbers_of(line, 3, true));
    }
  }
  return positions;
}

bool has_marker_at(const std::vector<uint8_t> &codestream, long position, int marker) {
  return position >= 0 && static_cast<size_t>(position) + 1 < codestream.size() &&
         codestream[static_cast<size_t>(position)] == (marker >> 8) &&
         codestream[static_cast<size_t>(position) + 1] == (marker & 0xFF);
}

// How far behind its marker code a marker row of the encoder's index lies:
// SOT and EOC rows give the marker itself, the second SOC row too; the first
// SOC row and the SOD rows give the byte after the marker, and the segments
// of the main header the first byte of their length field.
long marker_row_offset(int type, long length) {
  if (type == 0xFF90 || type == 0xFFD9 || (type == 0xFF4F && length == 2)) return 0;
  return 2;
}

// Four tiles, three resolutions, two precinct sizes, two layers, a tile-part
// per resolution and SOP markers, in LRCP order. What shows the index right:
// every tile-part starts with SOT (FF90) and every packet with SOP (FF91) at
// the position the index gives, and the encoder's and the decoder's index
// agree on every position. Both index text files must also match their guard
// copies, made from this program's own output: they guard against unintended
// change, and are made again only when a change of output is meant.
TEST(IndexTextFiles, LrcpEncodeAndDecodeMatchTheCodestream) {
  ScratchDir dir;
  encode_image(dir, pattern_image(40, 30, 3, 255), "a.ppm", "a.j2k",
               {"-t", "24,16", "-n", "3", "-r", "2,1", "-c", "[16,16]", "-SOP", "-TP", "R", "-p", "LRCP", "-x",
                dir.file("encode.idx")});
  ASSERT_EQ(run_twexpand({"-i", dir.file("a.j2k"), "-o", dir.file("b.ppm"), "-x", dir.file("decode.idx")}).status, 0);
  const std::string golden = std::string(TEST_DATA_DIR) + "/index/";
  EXPECT_EQ(text_of(dir.file("encode.idx")), text_of(golden + "guard_lrcp_sop_encode.idx"));
  EXPECT_EQ(text_of(dir.file("decode.idx")), text_of(golden + "guard_lrcp_sop_decode.idx"));

  const std::vector<uint8_t> codestream = read_file_bytes(dir.file("a.j2k"));
  const IndexPositions encoded = read_index_positions(dir.file("encode.idx"));
  ASSERT_EQ(encoded.tile_parts.size(), 4u * 3 * 2);
  ASSERT_EQ(encoded.packets.size(), 4u * 2 * 3 * 3 * 2);
  for (const std::vector<long> &part : encoded.tile_parts) EXPECT_TRUE(has_marker_at(codestream, part[4], 0xFF90));
  for (const std::vector<long> &packet : encoded.packets) EXPECT_TRUE(has_marker_at(codestream, packet[6], 0xFF91));
  ASSERT_FALSE(encoded.markers.empty());
  for (const std::vector<long> &marker : encoded.markers) {
    const long position = marker[1] - marker_row_offset(static_cast<int>(marker[0]), marker[2]);
    EXPECT_TRUE(has_marker_at(codestream, position, static_cast<int>(marker[0]))) << std::hex << marker[0];
  }
  const IndexPositions decoded = read_index_positions(dir.file("decode.idx"));
  EXPECT_EQ(decoded.tile_parts, encoded.tile_parts);
  EXPECT_EQ(decoded.packets, encoded.packets);
  EXPECT_TRUE(decoded.markers.empty());
}
