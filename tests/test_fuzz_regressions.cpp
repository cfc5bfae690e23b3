// Replays what the decoder fuzz target found and the corpus it started from:
// each input must decode to an image or fail cleanly, never crash, hang or
// trip the sanitizers. The seeds are also decoded under every parameter choice
// the fuzz target makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "test_support.h"

namespace {

std::vector<std::string> files_in(const std::string &directory) {
  std::vector<std::string> paths;
  for (const auto &entry : std::filesystem::directory_iterator(std::string(TEST_DATA_DIR) + "/" + directory))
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

TEST(FuzzRegressions, EveryFoundInputDecodesOrFailsCleanly) {
  const std::vector<std::string> paths = files_in("fuzz-regressions");
  EXPECT_FALSE(paths.empty());
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> input = read_file_bytes(path);
    decode_fuzz_input(input.data(), input.size());
  }
}

TEST(FuzzRegressions, EverySeedDecodesUnderEveryParameterChoice) {
  const std::vector<std::string> paths = files_in("fuzz-seeds");
  ASSERT_FALSE(paths.empty());
  for (const std::string &path : paths) {
    const std::vector<uint8_t> input = read_file_bytes(path);
    ASSERT_GT(input.size(), 1u) << path;
    for (uint8_t choice : every_parameter_choice()) {
      SCOPED_TRACE(path + " choice " + std::to_string(choice));
      tkw_decoder_params params;
      choose_fuzz_parameters(choice, params);
      const bool decoded = decode_fuzz_codestream(params, input.data() + 1, input.size() - 1);
      if (choice == 0) {
        EXPECT_TRUE(decoded);
      }
    }
  }
}

// Inputs declaring planes larger than one sample buffer can hold: refused
// before any tile tree is built (which took gigabytes), decoded here without
// the fuzzer's size limit.
TEST(FuzzRegressions, PlanesTooLargeForOneBufferAreRefusedUpFront) {
  for (const char *name : {"huge-tile-plane-too-large.fz", "huge-three-component-planes.fz"}) {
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
      {2048, 2048, 1, 1, false},
      {2048, 2049, 1, 1, true},
      {4096, 4096, 3, 4, false},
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
