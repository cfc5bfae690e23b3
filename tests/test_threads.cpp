// The codec on one thread and on several gives the same codestream bytes, the
// same decoded samples and the same messages in the same order. The thread
// count is capped by running the codec inside a oneTBB arena of that size.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cctype>
#include <string>
#include <vector>

#include "codec_harness.h"

namespace {

constexpr int kSeveralThreads = 6;

// The messages of one level with every digit blanked, as times differ from run to run.
std::vector<std::string> without_numbers(const std::vector<std::string> &messages) {
  std::vector<std::string> blanked = messages;
  for (std::string &message : blanked) {
    for (char &c : message) {
      if (std::isdigit(static_cast<unsigned char>(c))) c = '#';
    }
  }
  return blanked;
}

struct Outcome {
  std::vector<uint8_t> bytes;
  ImagePtr decoded;
  MessageLog encode_log, decode_log;
};

// Encodes and decodes the image with at most `threads` threads.
void run_on(int threads, tkw_image *image, const std::string &options, Outcome &run) {
  tbb::task_arena arena(threads);
  arena.execute([&] {
    run.bytes = encode(image, options, &run.encode_log);
    std::vector<uint8_t> copy = run.bytes;
    run.decoded = decode(copy, {}, &run.decode_log);
  });
}

struct Case {
  const char *options;
  ImageShape shape;
};

TEST(Threads, OneAndSeveralThreadsGiveTheSameBytesSamplesAndMessages) {
  const ImageShape colour{300, 200, 3, 8};
  const ImageShape deep{97, 131, 1, 12, 1};
  const ImageShape subsampled{120, 90, 3, 8, 0, 2, 1, 3, 1};
  const ImageShape offset{100, 80, 3, 8, 0, 1, 1, 10, 7};
  const Case cases[] = {
      {"", colour},
      {"-I -r 16", colour},
      {"-r 40,20,10 -b 16,16", colour},
      {"-q 30,40 -I", colour},
      {"-t 64,48 -n 4", colour},
      // Tiles whose components are spread over the threads, each component's
      // own work too small to be.
      {"-t 96,64 -I", colour},
      {"-t 40,32 -T 3,5 -TP R", offset},
      {"-M 63 -b 32,8", colour},
      {"-c [64,64],[32,32] -p RPCL -SOP -EPH", colour},
      {"-ROI c=0,U=3", colour},
      {"-n 3 -b 8,8", deep},
      {"-I", deep},
      {"", subsampled},
  };
  for (const Case &c : cases) {
    const ImagePtr image = make_image(c.shape);
    Outcome one, several;
    run_on(1, image.get(), c.options, one);
    run_on(kSeveralThreads, image.get(), c.options, several);
    ASSERT_FALSE(one.bytes.empty()) << c.options;
    ASSERT_NE(one.decoded, nullptr) << c.options;
    EXPECT_EQ(one.bytes, several.bytes) << c.options;
    EXPECT_EQ(image_difference(one.decoded.get(), several.decoded.get()), "") << c.options;
    EXPECT_EQ(without_numbers(one.encode_log.infos), without_numbers(several.encode_log.infos)) << c.options;
    EXPECT_EQ(one.encode_log.warnings, several.encode_log.warnings) << c.options;
    EXPECT_EQ(without_numbers(one.decode_log.infos), without_numbers(several.decode_log.infos)) << c.options;
    EXPECT_EQ(one.decode_log.warnings, several.decode_log.warnings) << c.options;
  }
}

TEST(Threads, EveryArenaSizeGivesTheSameBytesAndSamples) {
  // The per-thread scratch follows the arena the codec runs in.
  const ImagePtr image = make_image(ImageShape{150, 110, 3, 8});
  Outcome reference;
  run_on(1, image.get(), "-b 16,16", reference);
  for (int threads : {2, 3, 4}) {
    Outcome other;
    run_on(threads, image.get(), "-b 16,16", other);
    EXPECT_EQ(reference.bytes, other.bytes) << threads << " threads";
    EXPECT_EQ(image_difference(reference.decoded.get(), other.decoded.get()), "") << threads << " threads";
  }
}

}  // namespace
