/*
 * Checks the conversion from sYCC to RGB, first for single samples and then for whole images. The
 * sample test compares color_convert_sample with fixed triples, and the layout test uses that same
 * function to work out the pixel it expects from the image conversion. Images come from make_sycc,
 * which fills the planes with rising values so that a sample taken from the wrong position shows.
 * color_sycc_to_rgb works in place, so a test copies the values it still needs before the call and
 * destroys the image at its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "color.h"
#include "tarnwick.h"

namespace {

struct SampleCase {
  int precision, y, cb, cr;
  rgb_sample expected;
};

TEST(ColorSample, TableOfTriples) {
  const SampleCase cases[] = {
      {8, 128, 128, 128, {128, 128, 128}},
      {8, 0, 0, 255, {178, 0, 0}},
      {8, 255, 128, 128, {255, 255, 255}},
      {8, 100, 200, 50, {0, 130, 227}},
      {16, 32768, 32768, 32768, {32768, 32768, 32768}},
      {16, 65535, 65535, 65535, {65535, 30868, 65535}},
  };
  for (const SampleCase &c : cases) {
    // Half and full scale: 128 and 255 for 8 bits, 32768 and 65535 for 16. In the fourth row cb -
    // 128 is 72 and cr - 128 is -78, so with the standard factors red is 100 - 109, held at 0, and
    // blue is 100 + 1.772 * 72 = 227.58, cut to 227.
    const int offset = 1 << (c.precision - 1);
    const int upper = (1 << c.precision) - 1;
    const rgb_sample s = color_convert_sample(offset, upper, c.y, c.cb, c.cr);
    EXPECT_EQ(s.r, c.expected.r) << c.y << "," << c.cb << "," << c.cr;
    EXPECT_EQ(s.g, c.expected.g) << c.y << "," << c.cb << "," << c.cr;
    EXPECT_EQ(s.b, c.expected.b) << c.y << "," << c.cb << "," << c.cr;
  }
}

// An sYCC image with luma w x h and chroma planes of the given size and subsampling.
tkw_image *make_sycc(int w, int h, int cw, int ch, int dx, int dy, int numcomps = 3, int precision = 8) {
  std::vector<tkw_image_comp_params> params(numcomps);
  for (int c = 0; c < numcomps; ++c) {
    const bool chroma = c == 1 || c == 2;
    params[c] = {chroma ? dx : 1, chroma ? dy : 1, chroma ? cw : w, chroma ? ch : h, 0, 0, precision, precision, 0};
  }
  tkw_image *image = tkw_create_image(numcomps, params.data(), TKW_COLOR_SPACE_SYCC);
  for (int c = 0; c < numcomps; ++c) {
    tkw_image_comp &comp = image->components[c];
    for (int i = 0; i < comp.width * comp.height; ++i) comp.samples[i] = c == 0 ? 100 + i : 128 + i;
  }
  // The caller owns the image and has to release it with tkw_destroy_image.
  return image;
}

struct LayoutCase {
  const char *name;
  int w, h, cw, ch, dx, dy;
};

TEST(ColorSyccToRgb, SubsampledLayoutsWithOddSizesStayInsidePlanes) {
  const LayoutCase cases[] = {
      {"4:4:4", 5, 3, 5, 3, 1, 1},
      {"4:2:2 odd width", 5, 3, 3, 3, 2, 1},
      {"4:2:0 odd sizes", 5, 3, 3, 2, 2, 2},
      {"4:2:0 chroma smaller than half (odd origin)", 5, 3, 2, 1, 2, 2},
  };
  for (const LayoutCase &c : cases) {
    tkw_image *image = make_sycc(c.w, c.h, c.cw, c.ch, c.dx, c.dy);
    // The conversion overwrites these planes and enlarges subsampled chroma, so the inputs are
    // copied first.
    std::vector<int> cb(image->components[1].samples, image->components[1].samples + c.cw * c.ch);
    std::vector<int> cr(image->components[2].samples, image->components[2].samples + c.cw * c.ch);
    std::vector<int> y(image->components[0].samples, image->components[0].samples + c.w * c.h);
    color_sycc_to_rgb(image);
    EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_SRGB) << c.name;
    for (int comp = 1; comp < 3; ++comp) {
      EXPECT_EQ(image->components[comp].width, c.w) << c.name;
      EXPECT_EQ(image->components[comp].height, c.h) << c.name;
      EXPECT_EQ(image->components[comp].subsampling_x, 1) << c.name;
    }
    // The last luma sample takes the last chroma sample of its row and column.
    const int yy = c.h - 1, xx = c.w - 1;
    // The clamp matters when chroma is smaller than half: for luma 5 x 3 with chroma 2 x 1, column
    // 4 / 2 = 2 becomes 1 and row 2 / 2 = 1 becomes 0.
    const int cy = std::min(yy / c.dy, c.ch - 1), cx = std::min(xx / c.dx, c.cw - 1);
    const rgb_sample want = color_convert_sample(128, 255, y[yy * c.w + xx], cb[cy * c.cw + cx], cr[cy * c.cw + cx]);
    const int last = yy * c.w + xx;
    EXPECT_EQ(image->components[0].samples[last], want.r) << c.name;
    EXPECT_EQ(image->components[1].samples[last], want.g) << c.name;
    EXPECT_EQ(image->components[2].samples[last], want.b) << c.name;
    tkw_destroy_image(image);
  }
}

TEST(ColorSyccToRgb, TwoComponentsBecomeGrey) {
  tkw_image *image = make_sycc(4, 4, 4, 4, 1, 1, 2);
  const int before = image->components[0].samples[5];
  color_sycc_to_rgb(image);
  EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_GRAY);
  EXPECT_EQ(image->components[0].samples[5], before);
  tkw_destroy_image(image);
}

TEST(ColorSyccToRgb, UnsupportedLayoutsStayUnconverted) {
  struct Case {
    const char *name;
    int luma_dx, precision;
  } cases[] = {{"luma subsampled", 2, 8}, {"precision above 30 bits", 1, 31}};
  for (const Case &c : cases) {
    tkw_image *image = make_sycc(4, 4, 2, 2, 2, 2, 3, c.precision);
    // Set after creation because make_sycc gives luma a subsampling of 1; the second case keeps
    // that 1 and is refused for its precision alone.
    image->components[0].subsampling_x = c.luma_dx;
    testing::internal::CaptureStderr();
    color_sycc_to_rgb(image);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "color:256:color_sycc_to_rgb\n\tCAN NOT CONVERT\n") << c.name;
    EXPECT_EQ(image->color_space, TKW_COLOR_SPACE_SYCC) << c.name;
    // Still the chroma width from before the call, so a refused image is not left half enlarged.
    EXPECT_EQ(image->components[1].width, 2) << c.name;
    tkw_destroy_image(image);
  }
}

}  // namespace
