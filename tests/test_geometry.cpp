// Image and tile geometry on the reference grid: subsampling, image origins
// that are odd or not multiples of the subsampling, tile origins, and tiles
// smaller than the subsampling (tiles without samples). Every combination
// gives back every sample, and every codestream is valid for the validator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "codec_harness.h"
#include "round_trip.h"
#include "validator.h"

namespace {

struct GeometryCase {
  ImageShape shape;  // width, height, components, precision, signed, dx, dy, x0, y0
  std::string options;
};

TEST(Geometry, LosslessRoundTripsOfSubsamplingOriginsAndTiles) {
  const GeometryCase cases[] = {
      {{97, 61, 3, 8, 0, 2, 2, 1, 1}, ""},
      {{1, 1, 1, 8, 0, 4, 2, 4, 31}, ""},
      {{1, 1, 1, 8, 0, 3, 3, 1, 2}, "-n 2"},
      {{13, 11, 2, 8, 0, 3, 2, 5, 3}, "-t 7,5 -T 2,1"},
      {{20, 15, 1, 8, 0, 3, 1, 4, 1}, "-t 16,16 -T 1,0 -n 3"},
      {{10, 8, 1, 8, 0, 4, 3, 1, 2}, "-t 2,2 -T 0,1 -n 2"},
      {{9, 7, 2, 8, 0, 2, 3, 5, 4}, "-n 3 -t 3,3 -T 4,2"},
      {{17, 9, 3, 8, 0, 1, 1, 3, 5}, "-t 8,8 -T 1,2"},
      {{30, 20, 3, 12, 0, 2, 1, 7, 3}, "-t 5,4 -T 6,0 -n 2"},
      {{3, 2, 1, 8, 0, 255, 255, 300, 1}, "-t 200,200 -T 150,0 -n 2"},
      {{40, 30, 1, 8, 0, 1, 2, 0, 0}, "-t 64,1"},
      {{24, 18, 1, 16, 1, 2, 2, 3, 3}, "-t 9,9 -T 1,1 -n 4 -c [8,8] -b 4,4 -p PCRL"},
  };
  const std::string dir = make_temp_dir();
  for (const GeometryCase &c : cases) {
    const ImageShape &s = c.shape;
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " by " + std::to_string(s.dx) + "," +
                 std::to_string(s.dy) + " from " + std::to_string(s.x0) + "," + std::to_string(s.y0) + " " +
                 c.options);
    expect_lossless_round_trip(s, c.options);
    ImagePtr image = make_image(s);
    write_file_bytes(dir + "/a.j2k", encode(image.get(), c.options));
    EXPECT_EQ(validator_failures(dir + "/a.j2k"), "");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
