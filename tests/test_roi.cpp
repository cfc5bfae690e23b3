// Region-of-interest shifts: the encoder signals the shift and codes every
// coefficient as it is, so every allowed shift must decode to the image the
// same encode without a shift gives, however many bit-planes the shift adds.
#include <gtest/gtest.h>

#include <string>

#include "codec_harness.h"
#include "round_trip.h"

namespace {

constexpr int kLargestShift = 37;

TEST(RegionOfInterest, LosslessRoundTripsAtEveryShiftAndPrecision) {
  for (const int precision : {8, 12, 16}) {
    for (int shift = 0; shift <= kLargestShift; ++shift) {
      SCOPED_TRACE("precision " + std::to_string(precision) + " shift " + std::to_string(shift));
      expect_lossless_round_trip({24, 20, 2, precision}, "-n 4 -ROI c=1,U=" + std::to_string(shift));
      if (HasFailure()) return;
    }
  }
}

// Lossy, with the first layer alone and with both layers: every shift gives
// the samples of the smallest shift (the RGN segment, of one size for all
// shifts, takes its bytes off the layer budgets alike), at the PSNR of its rate.
TEST(RegionOfInterest, IrreversibleRoundTripsGiveTheSameImageAtEveryShift) {
  for (const int precision : {8, 12, 16}) {
    ImagePtr original = make_image({32, 24, 1, precision});
    auto decoded_with = [&](int shift, int layers) {
      std::vector<uint8_t> bytes = encode(original.get(), "-I -n 5 -r 6,1.5 -ROI c=0,U=" + std::to_string(shift));
      DecodeOptions options;
      options.max_layers = layers;
      MessageLog log;
      ImagePtr decoded = decode(bytes, options, &log);
      EXPECT_TRUE(log.errors.empty()) << "shift " << shift;
      return decoded;
    };
    for (const int layers : {1, 2}) {
      SCOPED_TRACE("precision " + std::to_string(precision) + " layers " + std::to_string(layers));
      ImagePtr reference = decoded_with(1, layers);
      ASSERT_EQ(shape_difference(original.get(), reference.get()), "");
      EXPECT_GT(psnr(original.get(), reference.get()), layers == 1 ? 20.0 : 40.0);
      for (int shift = 2; shift <= kLargestShift; ++shift) {
        EXPECT_EQ(image_difference(reference.get(), decoded_with(shift, layers).get()), "") << "shift " << shift;
      }
    }
  }
}

}  // namespace

// Bit-planes beyond what a decoded sample holds (the largest exponent and
// guard bits, and a shift on top) fail the decode with a message instead of
// giving an image of zeros.
TEST(RegionOfInterest, BitPlanesBeyondReachFailTheDecode) {
  ImagePtr original = make_image({16, 16});
  for (const int shift : {0, 20}) {
    std::vector<uint8_t> bytes = encode(original.get(), "-n 2 -ROI c=0,U=" + std::to_string(shift));
    size_t qcd = 2;
    while (qcd + 4 < bytes.size() && be16_at(bytes, qcd) != 0xff5c) qcd += 2 + be16_at(bytes, qcd + 2);
    ASSERT_LT(qcd + 4, bytes.size());
    const size_t end = qcd + 2 + be16_at(bytes, qcd + 2);
    bytes[qcd + 4] = 7 << 5;  // seven guard bits, no quantisation
    for (size_t at = qcd + 5; at < end; ++at) bytes[at] = 31 << 3;
    MessageLog log;
    EXPECT_FALSE(decode(bytes, {}, &log)) << "shift " << shift;
    EXPECT_TRUE(any_message_contains(log.errors, "more bit-planes")) << "shift " << shift;
  }
}
