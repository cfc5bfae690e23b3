// The tile encoder codes its components one after another in one cell
// buffer, or two when several threads run: components of every size, with
// and without the component transform, come back as they went in, with the
// same bytes on any number of threads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <memory>
#include <string>
#include <vector>

#include "encoder_fixtures.h"
#include "platform/os2.h"

namespace {

struct buffer_case {
  const char *name;
  std::vector<comp_shape> components;
  bool transform;  // the component transform on the first three components
  const char *options;
  double psnr;  // least PSNR of the decoded image; 0 asks for exact samples
};

// The buffers are sized by the largest tile-component, whichever it is, and
// a component that follows the transformed three is copied into one; the
// image's components are large enough to be spread over the threads.
const buffer_case kCases[] = {
    {"first component the smallest", {{2, 2}, {1, 1}, {1, 2}}, false, "-n 4", 0},
    {"transform with a larger fourth component", {{2, 1}, {2, 1}, {2, 1}, {1, 1}}, true, "-n 3", 0},
    {"transform of four in tiles and tile-parts", {{1, 1}, {1, 1}, {1, 1}, {2, 2}}, true, "-t 160,128 -TP C -n 3", 0},
    {"irreversible transform of four", {{1, 1}, {1, 1}, {1, 1}, {1, 2}}, true, "-I -n 3", 40},
    {"irreversible, last component the largest", {{2, 2}, {1, 2}, {1, 1}}, false, "-I -r 4 -t 200,128", 25},
};

// Encodes the image as the case asks.
std::unique_ptr<encoding> encode_case(tkw_image *image, const buffer_case &c) {
  return encode_image(
      image,
      [&c, image](tkw_encoder_params &p) {
        EXPECT_TRUE(apply_options(p, c.options, image));
        p.use_mct = c.transform ? 1 : 0;
      },
      false);
}

// Encodes with at most `threads` threads; empty on failure.
std::vector<uint8_t> encode_on(int threads, tkw_image *image, const buffer_case &c) {
  std::vector<uint8_t> bytes;
  tbb::task_arena arena(threads);
  arena.execute([&] {
    const auto encoded = encode_case(image, c);
    EXPECT_EQ(encoded->ok, 1) << (encoded->log.errors.empty() ? "" : encoded->log.errors.front());
    bytes = encoded->bytes;
  });
  return bytes;
}

TEST(TileEncoder, ComponentsOfEverySizeShareTheCellBuffers) {
  for (const buffer_case &c : kCases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = make_image(3, 1, 259, 193, c.components);
    ASSERT_TRUE(image);
    std::vector<uint8_t> bytes = encode_on(1, image.get(), c);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(encode_on(4, image.get(), c), bytes);
    DecodeOptions options;
    options.expected_comps = image->numcomps;
    ImagePtr decoded = decode(bytes, options);
    ASSERT_EQ(shape_difference(image.get(), decoded.get()), "");
    if (c.psnr == 0) {
      EXPECT_EQ(image_difference(image.get(), decoded.get()), "");
    } else {
      EXPECT_GE(psnr(image.get(), decoded.get()), c.psnr);
    }
  }
}

// On several threads, with a second cell buffer, every failed allocation
// fails the encode cleanly (the sanitizer tree sees any block left or any
// cell read after its buffer was released), and once none fails the bytes
// are those of one thread.
TEST(TileEncoder, EveryFailedAllocationOnSeveralThreadsFailsTheEncode) {
  const buffer_case c = {"lossless with the transform", {{1, 1}, {1, 1}, {1, 1}}, true, "-n 2", 0};
  ImagePtr image = make_image(0, 0, 128, 128, c.components);
  ASSERT_TRUE(image);
  const std::vector<uint8_t> reference = encode_on(1, image.get(), c);
  ASSERT_FALSE(reference.empty());
  int failures = 0;
  for (int successes = 0; successes < 20000; ++successes) {
    std::vector<uint8_t> bytes;
    tbb::task_arena arena(4);
    arena.execute([&] {
      platform_fail_allocation_after(successes);
      const auto encoded = encode_case(image.get(), c);
      platform_fail_allocation_after(-1);
      if (encoded->ok == 1) bytes = encoded->bytes;
    });
    if (!bytes.empty()) {
      EXPECT_EQ(bytes, reference) << "after " << successes;
      break;
    }
    ++failures;
  }
  EXPECT_GT(failures, 50);
}

}  // namespace
