// The lossless round trip the codec tests share.
#ifndef TARNWICK_ROUND_TRIP_H
#define TARNWICK_ROUND_TRIP_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_harness.h"

// Encodes an image of the shape with the options in the command-line
// spelling, decodes it, and expects the same samples on the same grid with
// no error or warning on either side.
inline void expect_lossless_round_trip(const ImageShape &shape, const std::string &options) {
  ImagePtr original = make_image(shape);
  MessageLog encode_log;
  std::vector<uint8_t> codestream = encode(original.get(), options, &encode_log);
  ASSERT_FALSE(codestream.empty()) << (encode_log.errors.empty() ? "" : encode_log.errors.front());
  MessageLog log;
  ImagePtr decoded = decode(codestream, {}, &log);
  ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
  EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
  EXPECT_EQ(decoded->x0, original->x0);
  EXPECT_EQ(decoded->y1, original->y1);
  EXPECT_EQ(decoded->components[0].x0, original->components[0].x0);
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
}

#endif
