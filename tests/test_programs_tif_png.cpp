// TIFF and PNG files through both programs: twcompress reads them, twexpand
// writes them, and the samples come back unchanged from the lossless code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.h"
#include "convert_support.h"
#include "program_support.h"

namespace {

// One input format taken through both programs. The options shape the input file, so each row
// covers another sample depth, channel layout or file variant.
struct EndToEnd {
  const char *name;
  const char *gm_options;  // how GraphicsMagick makes the input from the 9 x 5 source
  const char *extension;
  bool widened;            // 12-bit samples come back at 16 bits: v x 16 + (v >> 8)
};

const EndToEnd CASES[] = {
    {"TIFF RGB, 8 bits", "+matte -depth 8", "tif", false},
    {"TIFF RGBA, 16 bits", "-depth 16", "tif", false},
    {"TIFF grey and alpha, 8 bits", "-colorspace gray -depth 8", "tif", false},
    {"TIFF grey, 16 bits", "+matte -colorspace gray -depth 16", "tif", false},
    {"TIFF RGB, 12 bits", "+matte -depth 12 -define tiff:bits-per-sample=12", "tif", true},
    {"PNG RGB, 8 bits", "+matte -depth 8", "png", false},
    {"PNG RGBA, 16 bits", "-depth 16", "png", false},
    {"PNG grey", "+matte -colorspace gray -depth 8", "png", false},
    {"PNG palette", "+matte -depth 8 -colors 12", "png8", false},
    {"PNG interlaced", "-depth 8 -interlace line", "png", false},
};

// Picks the reader by the last three characters, so the path must have at least three. Whatever
// does not end in "tif" goes to the PNG reader.
tkw_image *read_image(const std::string &path, tkw_encoder_params *params) {
  return path.substr(path.size() - 3) == "tif" ? tiftoimage(path.c_str(), params) : pngtoimage(path.c_str(), params);
}

// Returns one vector of samples per component, or an empty list when the file can't be read, which
// the caller must rule out before comparing.
std::vector<std::vector<int32_t>> planes_read(const std::string &path, bool widened) {
  tkw_encoder_params params{};
  tkw_set_default_encoder_parameters(&params);
  testing::internal::CaptureStderr();
  tkw_image *image = read_image(path, &params);
  testing::internal::GetCapturedStderr();
  auto planes = image != nullptr ? planes_of(image) : std::vector<std::vector<int32_t>>{};
  // Scaling 12 bits to 16 keeps both ends of the range: 0 stays 0, and 4095 becomes 65520 + 15 =
  // 65535.
  for (auto &p : planes)
    for (int32_t &v : p)
      if (widened) v = v * 16 + (v >> 8);
  tkw_destroy_image(image);
  return planes;
}

}  // namespace

TEST(TifPngPrograms, CompressThenExpandGivesTheSamplesBack) {
  if (!have_graphicsmagick()) GTEST_SKIP() << "GraphicsMagick (gm) is not installed";
  for (const EndToEnd &c : CASES) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Cuts "png8" down to "png" for the file names; the full word is needed only for the
    // GraphicsMagick target below.
    const std::string extension = std::string(c.extension).substr(0, 3);
    const std::string input = dir.file("in." + extension), output = dir.file("out." + extension);
    // The "png8:" prefix makes GraphicsMagick write a palette file, which the .png extension alone
    // would not ask for.
    const std::string gm_target = std::string(c.extension) == "png8" ? "png8:" + input : input;
    ASSERT_TRUE(make_with_gm(dir.file("source.pam"), c.gm_options, gm_target));
    const std::string codestream = "{d}/a.j2k";

    const ProgramRun compressed = run_twcompress({"-i", input, "-o", codestream}, dir.path());
    EXPECT_EQ(compressed.status, 0) << compressed.err;
    const ProgramRun expanded = run_twexpand({"-i", codestream, "-o", output}, dir.path());
    EXPECT_EQ(expanded.status, 0) << expanded.err;
    const std::string out = expanded.out;
    const std::string generated = extension == "tif" ? "Generated Outfile " : "Successfully generated Outfile ";
    // Takes the last line of the output. The search starts before the final newline, so "a\nb\n"
    // gives "b\n"; with a single line rfind finds nothing, and npos + 1 wraps to 0, which keeps
    // the whole text.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), generated + output + "\n");

    const auto original = planes_read(input, c.widened);
    ASSERT_FALSE(original.empty());
    // Only the original is widened, because the expanded file already holds 16-bit samples.
    EXPECT_EQ(planes_read(output, false), original);
    const std::string checker = extension == "tif" ? "tiffinfo -D '" : "pngcheck -q '";
    EXPECT_EQ(run(checker + output + "'"), 0);
  }
}

TEST(TifPngPrograms, FailuresAndTheirMessages) {
  // The PNG stops after ten bytes, so libpng fails while reading; the TIFF is never created, so
  // opening it fails. Both must end with status 1 and the exact messages.
  const std::vector<ProgramCase> cases = {
      {"truncated PNG input",
       [](const ScratchDir &d) { write_file_bytes(d.file("a.png"), {137, 80, 78, 71, 13, 10, 26, 10, 0, 0}); },
       {"-i", "{d}/a.png", "-o", "{d}/a.j2k"}, 1, "", "\nlibpng error: Read Error\nUnable to load png file\n",
       [](const ScratchDir &d) { EXPECT_FALSE(file_exists(d.file("a.j2k"))); }},
      {"missing TIFF input", no_files, {"-i", "{d}/a.tif", "-o", "{d}/a.j2k"}, 1, "",
       "\nTIFFOpen: {d}/a.tif: No such file or directory.\ntiftoimage:Failed to open {d}/a.tif for reading\n"
       "Unable to load tiff file\n"},
  };
  run_program_cases(cases, run_twcompress);
}

TEST(TifPngPrograms, AFailingPngWriterIsReported) {
  ScratchDir dir;
  write_pnm(dir.file("a.pgm"), pattern_image(8, 8, 1, 255));
  ASSERT_EQ(run_twcompress({"-i", "{d}/a.pgm", "-o", "{d}/a.j2k"}, dir.path()).status, 0);
  // The directory "none" is never created, so the writer can't open its output although the
  // codestream itself is good.
  const ProgramRun expanded = run_twexpand({"-i", "{d}/a.j2k", "-o", "{d}/none/out.png"}, dir.path());
  EXPECT_NE(expanded.out.find(with_dir("Error generating png file. Outfile {d}/none/out.png not generated\n",
                                       dir.path())),
            std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("none/out.png")));
}
