#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dwt.h"

namespace {

int32_t ceil_shift(int32_t a, int n) { return static_cast<int32_t>((int64_t{a} + (int64_t{1} << n) - 1) >> n); }

// A tile-component with its resolutions laid out as the tile tree lays them out.
struct Plane {
  std::vector<tcd_res> resolutions;
  std::vector<int32_t> cells;
  tcd_tilec tilec{};

  Plane(int x0, int y0, int width, int height, int numres)
      : resolutions(numres), cells(static_cast<size_t>(width) * height) {
    tilec.x0 = x0;
    tilec.y0 = y0;
    tilec.x1 = x0 + width;
    tilec.y1 = y0 + height;
    tilec.numresolutions = numres;
    for (int r = 0; r < numres; ++r) {
      const int level = numres - 1 - r;
      resolutions[r].x0 = ceil_shift(tilec.x0, level);
      resolutions[r].y0 = ceil_shift(tilec.y0, level);
      resolutions[r].x1 = ceil_shift(tilec.x1, level);
      resolutions[r].y1 = ceil_shift(tilec.y1, level);
    }
    tilec.resolutions = resolutions.data();
    tilec.data = cells.data();
  }
  float *floats() { return reinterpret_cast<float *>(cells.data()); }
};

uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

float float_of(uint32_t b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

struct IntegerLine {
  int x0;
  std::vector<int32_t> in, out;
};

TEST(Wavelet, Reversible53Lines) {
  // Forward results in stored order: low values first, then high values.
  const IntegerLine forward[] = {
      {0, {10, 14}, {12, 4}},
      {0, {7}, {7}},
      {1, {7}, {14}},
      {1, {-7}, {-14}},
      {0, {1, 2, 3, 4, 5}, {1, 3, 5, 0, 0}},
      {1, {10, 0, 10}, {5, 10, 10}},
  };
  for (const IntegerLine &c : forward) {
    Plane p(c.x0, 0, static_cast<int>(c.in.size()), 1, 2);
    p.cells = c.in;
    p.tilec.data = p.cells.data();
    ASSERT_EQ(dwt_forward_53(&p.tilec), 1);
    EXPECT_EQ(p.cells, c.out) << "x0 " << c.x0 << " size " << c.in.size();
    ASSERT_EQ(dwt_inverse_53(&p.tilec, 2), 1);
    EXPECT_EQ(p.cells, c.in) << "x0 " << c.x0 << " size " << c.in.size();
  }
  Plane lone(1, 0, 1, 1, 2);
  lone.cells[0] = -7;
  dwt_inverse_53(&lone.tilec, 2);
  EXPECT_EQ(lone.cells[0], -3) << "halved towards zero";
}

TEST(Wavelet, Irreversible97ForwardLine) {
  Plane p(0, 0, 2, 1, 2);
  p.cells = {1000, 3000};
  p.tilec.data = p.cells.data();
  dwt_forward_97(&p.tilec);
  EXPECT_EQ(p.cells, (std::vector<int32_t>{2000, 1000}));
}

struct FloatLine {
  int x0;
  std::vector<float> in;
  std::vector<uint32_t> out;  // exact single-precision results
};

TEST(Wavelet, Irreversible97InverseLinesAreExact) {
  const FloatLine cases[] = {
      {0, {100.3f, -50.7f, 7.25f}, {0x42dcdb55, 0x420032f6, 0xc296a7e3}},
      {1, {7.25f, 100.3f}, {0x42d717e5, 0xc2ba17ea}},
      {1, {12.5f, -3.75f, 40.0f, 0.5f, -8.0f}, {0x427ac0ce, 0xc106ee30, 0x3ccf4624, 0x3f2f06b8, 0xc143d6f4}},
      {0, {12.5f, -3.75f, 40.0f, 0.5f, -8.0f}, {0x4154bfc6, 0x403242e7, 0xc05cf99b, 0x4143704a, 0x42566ec0}},
  };
  for (const FloatLine &c : cases) {
    const int n = static_cast<int>(c.in.size());
    Plane p(c.x0, 0, n, 1, 2);
    std::memcpy(p.cells.data(), c.in.data(), 4 * c.in.size());
    dwt_inverse_97(&p.tilec, 2);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(bits_of(p.floats()[i]), c.out[i]) << "x0 " << c.x0 << " size " << n << " at " << i << ": "
                                                  << p.floats()[i] << " expected " << float_of(c.out[i]);
    }
  }
}

TEST(Wavelet, OneResolutionIsNotTransformed) {
  Plane p(1, 1, 3, 3, 1);
  for (int i = 0; i < 9; ++i) p.cells[i] = i * 7 - 20;
  const std::vector<int32_t> before = p.cells;
  dwt_forward_53(&p.tilec);
  dwt_forward_97(&p.tilec);
  EXPECT_EQ(p.cells, before);
  Plane q(1, 1, 3, 3, 3);
  q.cells = before;
  q.tilec.data = q.cells.data();
  dwt_inverse_53(&q.tilec, 1);
  dwt_inverse_97(&q.tilec, 1);
  dwt_inverse_53(&q.tilec, 0);
  EXPECT_EQ(q.cells, before);
}

// Deterministic test samples in [-range, range).
void fill(std::vector<int32_t> &cells, uint32_t seed, int32_t range) {
  for (int32_t &c : cells) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(2 * range)) - range;
  }
}

const int kOrigins[] = {0, 1, 2, 3};
const int kSizes[] = {1, 2, 3, 5, 17, 64, 65};

template <typename Check>
void for_each_layout(Check check) {
  for (int ox : kOrigins) {
    for (int oy : kOrigins) {
      for (int w : kSizes) {
        for (int h : kSizes) {
          for (int numres = 1; numres <= 7; ++numres) check(ox, oy, w, h, numres);
        }
      }
    }
  }
}

TEST(Wavelet, Reversible53PerfectReconstruction) {
  for_each_layout([](int ox, int oy, int w, int h, int numres) {
    Plane p(ox, oy, w, h, numres);
    fill(p.cells, static_cast<uint32_t>(ox * 7 + oy * 131 + w * 1009 + h * 17 + numres), 1 << 12);
    const std::vector<int32_t> original = p.cells;
    ASSERT_EQ(dwt_forward_53(&p.tilec), 1);
    ASSERT_EQ(dwt_inverse_53(&p.tilec, numres), 1);
    ASSERT_EQ(p.cells, original) << "origin " << ox << "," << oy << " size " << w << "x" << h << " resolutions "
                                 << numres;
  });
}

TEST(Wavelet, Irreversible97RoundTripWithinOne) {
  for_each_layout([](int ox, int oy, int w, int h, int numres) {
    Plane p(ox, oy, w, h, numres);
    fill(p.cells, static_cast<uint32_t>(ox * 5 + oy * 71 + w * 313 + h * 29 + numres), 128);
    const std::vector<int32_t> original = p.cells;
    // The encoder's cells carry 11 fractional bits.
    for (int32_t &c : p.cells) c *= 2048;
    ASSERT_EQ(dwt_forward_97(&p.tilec), 1);
    for (int32_t &c : p.cells) {
      const float v = static_cast<float>(c);
      std::memcpy(&c, &v, 4);
    }
    ASSERT_EQ(dwt_inverse_97(&p.tilec, numres), 1);
    for (size_t i = 0; i < original.size(); ++i) {
      const double back = p.floats()[i] / 2048.0;
      ASSERT_LE(std::fabs(back - original[i]), 1.0) << "origin " << ox << "," << oy << " size " << w << "x" << h
                                                    << " resolutions " << numres << " at " << i;
    }
  });
}

TEST(Wavelet, PartialInverseGivesTheLowerResolution) {
  // Rebuilding two of four resolutions gives what one forward level leaves in resolution 2.
  Plane full(3, 2, 37, 29, 4);
  fill(full.cells, 99, 500);
  Plane one_level(3, 2, 37, 29, 2);
  one_level.cells = full.cells;
  one_level.tilec.data = one_level.cells.data();
  one_level.resolutions[0] = full.resolutions[2];
  one_level.resolutions[1] = full.resolutions[3];
  dwt_forward_53(&full.tilec);
  dwt_forward_53(&one_level.tilec);
  dwt_inverse_53(&full.tilec, 3);
  const tcd_res &low = full.resolutions[2];
  for (int y = 0; y < low.y1 - low.y0; ++y) {
    for (int x = 0; x < low.x1 - low.x0; ++x) {
      ASSERT_EQ(full.cells[y * 37 + x], one_level.cells[y * 37 + x]) << x << "," << y;
    }
  }
}

TEST(Wavelet, HostileCoefficientsDoNotOverflow) {
  Plane p(1, 0, 9, 9, 4);
  for (size_t i = 0; i < p.cells.size(); ++i) p.cells[i] = (i % 3 == 0) ? INT32_MAX : (i % 3 == 1 ? INT32_MIN : -1);
  const std::vector<int32_t> hostile = p.cells;
  dwt_forward_53(&p.tilec);
  dwt_inverse_53(&p.tilec, 4);
  p.cells = hostile;
  p.tilec.data = p.cells.data();
  dwt_forward_97(&p.tilec);
  p.cells = hostile;
  p.tilec.data = p.cells.data();
  dwt_inverse_53(&p.tilec, 4);
  dwt_inverse_97(&p.tilec, 4);
  SUCCEED() << "no arithmetic fault under the sanitizers";
}

}  // namespace
