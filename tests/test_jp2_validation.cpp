// Our JP2 files checked by an independent validator (Debian's jpylyzer) and
// decoded to the samples of the same encode written as a raw codestream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "codec_harness.h"
#include "codestream_walker.h"
#include "jp2_boxes.h"

namespace {

// A folder for the files the validator reads, removed with them.
struct TempDir {
  std::string path = make_temp_dir();
  ~TempDir() { std::filesystem::remove_all(path); }
};

bool validator_present() { return std::system("command -v jpylyzer >/dev/null 2>&1") == 0; }

// The names of the validator's tests that the file fails.
std::set<std::string> failed_checks(const std::string &path, std::string *report) {
  const std::string command = "jpylyzer '" + path + "' 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"no validator run"};
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) report->append(chunk, n);
  pclose(pipe);
  std::set<std::string> failed;
  const std::string verdict = ">False</";
  for (size_t at = report->find(verdict); at != std::string::npos; at = report->find(verdict, at + 1)) {
    const size_t name = at + verdict.size();
    failed.insert(report->substr(name, report->find('>', name) - name));
  }
  if (report->find("<isValid format=\"jp2\">") == std::string::npos) failed.insert("no verdict");
  return failed;
}

struct ValidationCase {
  const char *name;
  ImageShape shape;
  std::string options;
  // Checks jpylyzer 2.1.0 gets wrong for the case (with isValid): it fails
  // multi-tile files on one COC and QCC per component, and counts tiles
  // without the image offset. The tile structure is then checked here.
  std::set<std::string> validator_faults;
};

const std::set<std::string> MULTI_TILE_FAULTS = {"isValid", "maxOneCcocPerComponent", "maxOneCqccPerComponent"};
const std::set<std::string> OFFSET_FAULTS = {"isValid",  "maxOneCcocPerComponent", "maxOneCqccPerComponent",
                                             "foundExpectedNumberOfTiles", "foundExpectedNumberOfTileParts"};

// Every tile of the grid is present in the codestream, each with its tile-parts.
void expect_every_tile(const bytes_t &codestream) {
  const walked_codestream walked = codestream_walker(codestream).walk();
  ASSERT_EQ(walked.error, "");
  std::set<int> tiles;
  for (const walked_tile_part &part : walked.parts) tiles.insert(part.tile);
  EXPECT_EQ(static_cast<int>(tiles.size()), walked.tile_count());
}

TEST(JP2Validation, OurFilesPassTheValidatorAndDecodeLikeTheirCodestream) {
  if (!validator_present()) GTEST_SKIP() << "jpylyzer is not installed: the validation is skipped";
  const ValidationCase cases[] = {
      {"grey", {64, 48, 1, 8}, "", {}},
      {"RGB", {64, 48, 3, 8}, "", {}},
      {"grey 16 bits", {64, 48, 1, 16}, "", {}},
      {"RGB 16 bits, irreversible", {64, 48, 3, 16}, "-I", {}},
      {"four components", {64, 48, 4, 8}, "", {}},
      {"signed 12 bits", {64, 48, 1, 12, 1}, "", {}},
      {"JPIP index", {64, 48, 3, 8}, "-jpip -SOP -EPH", {}},
      {"tiles and JPIP index", {100, 70, 3, 8}, "-jpip -t 32,32 -TP R", MULTI_TILE_FAULTS},
      {"image offset and tiles", {90, 60, 3, 8, 0, 1, 1, 7, 5}, "-t 32,32 -T 3,2", OFFSET_FAULTS},
  };
  TempDir dir;
  for (const ValidationCase &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = make_image(c.shape);
    MessageLog log;
    bytes_t file = encode(image.get(), c.options, &log, TKW_CODEC_JP2);
    ASSERT_FALSE(file.empty()) << (log.errors.empty() ? "" : log.errors.front());
    const std::string path = dir.path + "/case.jp2";
    write_file_bytes(path, file);
    std::string report;
    const std::set<std::string> failed = failed_checks(path, &report);
    for (const std::string &check : failed) EXPECT_EQ(c.validator_faults.count(check), 1u) << check << "\n" << report;
    bytes_t codestream = contents_of(file, find_box(walk_boxes(file), "jp2c"));
    if (!c.validator_faults.empty()) {
      expect_every_tile(codestream);
    }
    DecodeOptions as_jp2;
    as_jp2.format = TKW_CODEC_JP2;
    ImagePtr from_file = decode(file, as_jp2);
    ImagePtr from_codestream = decode(codestream);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(image_difference(from_codestream.get(), from_file.get()), "");
    if (c.options.find("-I") == std::string::npos) {
      EXPECT_EQ(image_difference(image.get(), from_file.get()), "");
    }
  }
}

}  // namespace
