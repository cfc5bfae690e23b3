// Replays what the fuzz targets found and the corpora they started from:
// each input must decode or read to an image, parse, or fail cleanly, never
// crash, hang or trip the sanitizers. The decoder's seeds are also decoded
// under every parameter choice its fuzz target makes, and every reader's
// seeds must give an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_cmdline_input.h"
#include "fuzz/fuzz_image_input.h"
#include "fuzz/fuzz_input.h"
#include "platform/os2.h"
#include "test_support.h"

namespace {

// The files of a directory under the test data, sorted; none when it does not exist.
std::vector<std::string> files_in(const std::string &directory) {
  std::vector<std::string> paths;
  const std::filesystem::path path = std::string(TEST_DATA_DIR) + "/" + directory;
  if (!std::filesystem::is_directory(path)) return paths;
  for (const auto &entry : std::filesystem::directory_iterator(path))
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The distinct parameter choices of the first input byte (bits 0-4).
std::vector<uint8_t> every_parameter_choice() {
  std::vector<uint8_t> choices;
  for (int choice = 0; choice < 32; ++choice)
    if (((choice >> 1) & 3) != 3) choices.push_back(static_cast<uint8_t>(choice));
  return choices;
}

// The memory layer reports a block released twice and carries on; every
// replay here must release each of its blocks exactly once.
class SoundReleases : public testing::Environment {
  void TearDown() override { EXPECT_EQ(platform_refused_releases(), 0u); }
};
testing::Environment *const kSoundReleases = testing::AddGlobalTestEnvironment(new SoundReleases);

TEST(FuzzRegressions, EveryFoundInputDecodesOrFailsCleanly) {
  const std::vector<std::string> paths = files_in("fuzz-regressions");
  EXPECT_FALSE(paths.empty());
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> input = read_file_bytes(path);
    decode_fuzz_input(input.data(), input.size());
  }
}

// The decoder's seed directories and the choice bits their target forces:
// the protected seeds of the correction target are decoded with correction.
struct DecoderSeeds {
  const char *directory;
  uint8_t forced;
};

const DecoderSeeds kDecoderSeeds[] = {
    {"fuzz-seeds", 0},
    {"fuzz-seeds-jpwl", FUZZ_CHOICE_CORRECTION},
};

TEST(FuzzRegressions, EverySeedDecodesUnderEveryParameterChoice) {
  for (const DecoderSeeds &seeds : kDecoderSeeds) {
    const std::vector<std::string> paths = files_in(seeds.directory);
    ASSERT_FALSE(paths.empty()) << seeds.directory;
    for (const std::string &path : paths) {
      const std::vector<uint8_t> input = read_file_bytes(path);
      ASSERT_GT(input.size(), 1u) << path;
      for (uint8_t choice : every_parameter_choice()) {
        SCOPED_TRACE(path + " choice " + std::to_string(choice | seeds.forced));
        tkw_decoder_params params;
        choose_fuzz_parameters(choice | seeds.forced, params);
        const bool decoded = decode_fuzz_codestream(params, input.data() + 1, input.size() - 1);
        if (choice == 0) {
          EXPECT_TRUE(decoded);
        }
      }
    }
  }
}

// The seeds spliced from lossless encodes of one image, whose tiles or
// tile-components differ in resolutions, code-block size and style,
// precincts or progression changes, some tiles taking the main header's
// tables: decoded tile after tile in the records the tile before left, they
// give back that image's very samples.
TEST(FuzzRegressions, SplicedSeedsOfMixedTilesDecodeToTheirImage) {
  const struct {
    const char *seed, *image;
  } cases[] = {
      {"gray-tiles-mixed-coding.fz", "gray-24x20.pgm"},
      {"gray-tiles-mixed-resolutions-poc.fz", "gray-24x20.pgm"},
      {"gray-tiles-mixed-block-shapes.fz", "gray-48x40.pgm"},
      {"gray-tiles-mixed-with-main-header-tables.fz", "gray-24x20.pgm"},
      {"rgb-tiles-mixed-component-coding.fz", "rgb-24x20.ppm"},
      {"rgb-tiles-mixed-with-main-header-tables.fz", "rgb-24x20.ppm"},
      {"jp2-tiles-mixed-component-coding.fz", "rgb-24x20.ppm"},
      {"jpt-tiles-mixed-component-coding.fz", "rgb-24x20.ppm"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seed);
    tkw_encoder_params reader_params;
    tkw_set_default_encoder_parameters(&reader_params);
    const std::string image_path = std::string(TEST_DATA_DIR) + "/fuzz-mixed-tiles/" + c.image;
    tkw_image *expected = pnmtoimage(image_path.c_str(), &reader_params);
    ASSERT_NE(expected, nullptr);
    const std::vector<uint8_t> input = read_file_bytes(std::string(TEST_DATA_DIR) + "/fuzz-seeds/" + c.seed);
    tkw_decoder_params params;
    choose_fuzz_parameters(0, params);
    tkw_image *decoded = decode_fuzz_copy(params, TKW_LIMIT_DECODE_ALL, input.data() + 1, input.size() - 1);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->numcomps, expected->numcomps);
    for (int comp = 0; comp < expected->numcomps; ++comp) {
      const tkw_image_comp &want = expected->components[comp], &got = decoded->components[comp];
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      const int64_t count = int64_t{want.width} * want.height;
      EXPECT_TRUE(std::equal(want.samples, want.samples + count, got.samples)) << "component " << comp;
    }
    release_fuzz_image(decoded);
    tkw_destroy_image(expected);
  }
}

// Inputs declaring planes larger than one sample buffer can hold, or planes
// that together pass the decoder's 1 GiB sample-buffer budget: refused before
// any tile tree is built (which took gigabytes), decoded here without the
// fuzzer's size limit.
TEST(FuzzRegressions, PlanesTooLargeForOneBufferAreRefusedUpFront) {
  for (const char *name :
       {"huge-tile-plane-too-large.fz", "huge-three-component-planes.fz", "huge-planes-above-sample-budget.fz"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> input = read_file_bytes(std::string(TEST_DATA_DIR) + "/fuzz-regressions/" + name);
    ASSERT_GT(input.size(), 1u);
    tkw_decoder_params params;
    choose_fuzz_parameters(input[0], params);
    tkw_image *image = decode_fuzz_copy(params, TKW_LIMIT_DECODE_ALL, input.data() + 1, input.size() - 1);
    EXPECT_EQ(image, nullptr);
    tkw_destroy_image(image);
  }
}

// One fuzz target besides the decoder: the name its seed and regression
// directories carry, and how one input is replayed (true: an image came out
// or the command line was taken).
struct FuzzTarget {
  const char *name;
  bool (*replay)(const uint8_t *data, size_t size);
  bool seeds_succeed;
};

template <fuzz_image_format format>
bool read_with(const uint8_t *data, size_t size) {
  return read_fuzz_image(format, data, size);
}

template <fuzz_program program>
bool parse_with(const uint8_t *data, size_t size) {
  return parse_fuzz_command_line(program, data, size) == 0;
}

const FuzzTarget kFuzzTargets[] = {
    {"pnm", read_with<fuzz_image_format::pnm>, true},
    {"pgx", read_with<fuzz_image_format::pgx>, true},
    {"bmp", read_with<fuzz_image_format::bmp>, true},
    {"tga", read_with<fuzz_image_format::tga>, true},
    {"raw", read_with<fuzz_image_format::raw>, true},
    {"tif", read_with<fuzz_image_format::tif>, true},
    {"png", read_with<fuzz_image_format::png>, true},
    {"compress-cmdline", parse_with<fuzz_program::compress>, false},
    {"expand-cmdline", parse_with<fuzz_program::expand>, false},
};

TEST(FuzzRegressions, EveryTargetReplaysItsSeedsAndFoundInputs) {
  for (const FuzzTarget &target : kFuzzTargets) {
    const std::vector<std::string> seeds = files_in(std::string("fuzz-seeds-") + target.name);
    EXPECT_FALSE(seeds.empty()) << target.name;
    for (const std::string &path : seeds) {
      SCOPED_TRACE(path);
      const std::vector<uint8_t> input = read_file_bytes(path);
      const bool succeeded = target.replay(input.data(), input.size());
      if (target.seeds_succeed) {
        EXPECT_TRUE(succeeded);
      }
    }
    for (const std::string &path : files_in(std::string("fuzz-regressions-") + target.name)) {
      SCOPED_TRACE(path);
      const std::vector<uint8_t> input = read_file_bytes(path);
      target.replay(input.data(), input.size());
    }
  }
}

// The size bound of the fuzz target counts huge declared images without
// overflowing: four components of 2^31 x 2^31 samples each.
TEST(FuzzRegressions, DeclaredSampleCountSaturates) {
  struct Case {
    int32_t x1, y1;
    int numcomps, step;
    bool above;
  } cases[] = {
      {INT32_MAX, INT32_MAX, 4, 1, true},
      {INT32_MAX, INT32_MAX, 16384, 1, true},
      {1024, 1024, 1, 1, false},
      {1024, 1025, 1, 1, true},
      {2048, 2048, 3, 4, false},
      {4096, 4096, 3, 4, true},
      {INT32_MAX, 1, 3, 255, true},
  };
  for (const Case &c : cases) {
    std::vector<tkw_image_comp> comps(static_cast<size_t>(c.numcomps));
    for (tkw_image_comp &comp : comps) comp.subsampling_x = comp.subsampling_y = c.step;
    tkw_image image{};
    image.x1 = c.x1;
    image.y1 = c.y1;
    image.numcomps = c.numcomps;
    image.components = comps.data();
    EXPECT_EQ(declares_more_samples_than(&image, FUZZ_MAX_SAMPLES), c.above) << c.x1 << " x " << c.y1;
  }
}

}  // namespace
