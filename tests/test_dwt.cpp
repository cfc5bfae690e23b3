/*
 * Tests the forward and inverse 5-3 and 9-7 wavelet transforms of a tile-component. A Plane owns
 * the cells and the resolution table that the transforms work on in place; the cells are integers
 * except for the inverse 9-7, which reads and writes the same 32-bit cells as floats. Short lines
 * are checked against fixed results, and a sweep over origins, sizes and resolution counts checks
 * round trips. compare_with_reference runs the library beside a plain one-line-at-a-time version
 * built on RefLine and asks for identical bits. Both sides take the parity of each line from the
 * origin of its resolution, so the origin matters as much as the size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dwt.h"

namespace {

// Divides by 2^n rounding up: 5 with n 1 gives (5 + 2 - 1) >> 1 = 3, and n 0 gives a back. The sum
// is formed in 64 bits so that an a near INT32_MAX does not overflow.
int32_t ceil_shift(int32_t a, int n) { return static_cast<int32_t>((int64_t{a} + (int64_t{1} << n) - 1) >> n); }

// A tile-component with its resolutions laid out as the tile tree lays them out.
struct Plane {
  // tilec.resolutions points into this vector, so it must keep its size for the life of the Plane.
  std::vector<tcd_res> resolutions;
  // Row by row, with the full width as the stride at every resolution.
  std::vector<int32_t> cells;
  tcd_tilec tilec{};

  // The last resolution is the full size and each one below halves the coordinates, not the sizes.
  // With x0 3, width 37 and four resolutions, resolution 2 runs from ceil(3 / 2) = 2 to ceil(40 /
  // 2) = 20, so it is 18 wide. The cells start as zeros.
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
    // Points into cells, so it goes stale if the vector ever takes another buffer. Tests that set
    // it again after replacing the cells hold in that case too.
    tilec.data = cells.data();
  }
  // Reinterprets the cells without converting them: an integer 1 does not read as 1.0f here.
  // Values must have been stored as float bits first.
  float *floats() { return reinterpret_cast<float *>(cells.data()); }
};

// Comparing bits instead of values tells 0.0f from -0.0f and shows a difference of one unit in the
// last place.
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

// One row of samples; the parity of x0 decides whether it begins with a low value (even) or a high
// one (odd).
struct IntegerLine {
  int x0;
  std::vector<int32_t> in, out;
};

// Worked for {10, 14} at x 0: the high value is 14 - ((10 + 10) >> 1) = 4, its missing right
// neighbour replaced by the left one, and the low value is 10 + ((4 + 4 + 2) >> 2) = 12.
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
    // A height of 1 at y 0 is a lone sample at an even coordinate for the columns, so only the row
    // pass changes anything. Two resolutions mean one level.
    Plane p(c.x0, 0, static_cast<int>(c.in.size()), 1, 2);
    p.cells = c.in;
    p.tilec.data = p.cells.data();
    ASSERT_EQ(dwt_forward_53(&p.tilec), 1);
    EXPECT_EQ(p.cells, c.out) << "x0 " << c.x0 << " size " << c.in.size();
    ASSERT_EQ(dwt_inverse_53(&p.tilec, 2), 1);
    EXPECT_EQ(p.cells, c.in) << "x0 " << c.x0 << " size " << c.in.size();
  }
  // An odd value cannot come out of the forward doubling, so it shows the rounding: -7 / 2 is -3,
  // where an arithmetic shift would give -4.
  Plane lone(1, 0, 1, 1, 2);
  lone.cells[0] = -7;
  dwt_inverse_53(&lone.tilec, 2);
  EXPECT_EQ(lone.cells[0], -3) << "halved towards zero";
}

// A line whose coarser level holds one sample at an odd coordinate: the 5-3
// doubles it forward and halves it inverse, the 9-7 leaves it as it is. The
// expected values are worked by hand from the lifting steps, the 9-7 inverse
// ones from the exact one-level results of Irreversible97InverseLinesAreExact.
struct LoneSampleCase {
  bool reversible, forward;
  // Number of halvings; the Plane needs one resolution more than that.
  int x0, levels;
  // Floats serve both filters, as the integers used for the 5-3 and the forward 9-7 are small
  // enough to be exact.
  std::vector<float> in, out;
};

// Runs the one transform the two flags choose and returns the cells as floats. Three of the four
// work on integers, so values are converted on the way in and out; the inverse 9-7 takes float
// bits, which are copied unchanged.
std::vector<float> run_line(const LoneSampleCase &c) {
  const int n = static_cast<int>(c.in.size());
  Plane p(c.x0, 0, n, 1, c.levels + 1);
  std::vector<float> out(n);
  if (c.reversible || c.forward) {
    for (int i = 0; i < n; ++i) p.cells[i] = static_cast<int32_t>(c.in[i]);
    if (c.forward) {
      c.reversible ? dwt_forward_53(&p.tilec) : dwt_forward_97(&p.tilec);
    } else {
      // Only the reversible inverse gets here; the irreversible one takes the branch below.
      dwt_inverse_53(&p.tilec, c.levels + 1);
    }
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(p.cells[i]);
  } else {
    std::memcpy(p.cells.data(), c.in.data(), 4 * c.in.size());
    dwt_inverse_97(&p.tilec, c.levels + 1);
    std::memcpy(out.data(), p.cells.data(), 4 * c.in.size());
  }
  return out;
}

TEST(Wavelet, LoneSampleAtAnOddCoordinate) {
  // Two samples from x 1 leave one low sample at coordinate 1 on the next level. The 9-7 keeps
  // that one as it is, so two levels must give the same bits as one.
  const float inv_low = float_of(0x42d717e5), inv_high = float_of(0xc2ba17ea);
  // The same samples with another origin show the rule: {10, 14} gives {12, 4} after one level.
  // From x 0 the low value then sits at coordinate 0 and stays 12; from x 2 it sits at coordinate
  // 1 and is doubled to 24.
  const LoneSampleCase cases[] = {
      // 5-3, forward: 7 at odd x is doubled; [10, 4] at x 1 lifts to L 7, H 6, then L alone at x 1.
      {true, true, 0, 1, {7}, {7}},
      {true, true, 1, 1, {7}, {14}},
      {true, true, 0, 2, {10, 14}, {12, 4}},
      {true, true, 2, 2, {10, 14}, {24, 4}},
      {true, true, 1, 2, {10, 4}, {14, 6}},
      // 5-3, inverse.
      {true, false, 1, 1, {-7}, {-3}},
      {true, false, 0, 1, {-7}, {-7}},
      {true, false, 2, 2, {24, 4}, {10, 14}},
      {true, false, 1, 2, {14, 6}, {10, 4}},
      // 9-7, forward: [10, 4] at x 1 lifts to L 7, H 2; [1000, 3000] at even x to L 2000, H 1000.
      {false, true, 1, 1, {7}, {7}},
      {false, true, 0, 1, {7}, {7}},
      {false, true, 1, 2, {10, 4}, {7, 2}},
      {false, true, 0, 2, {1000, 3000}, {2000, 1000}},
      {false, true, 2, 2, {1000, 3000}, {2000, 1000}},
      // 9-7, inverse.
      {false, false, 1, 1, {-7.5f}, {-7.5f}},
      {false, false, 0, 1, {-7.5f}, {-7.5f}},
      {false, false, 1, 2, {7.25f, 100.3f}, {inv_low, inv_high}},
  };
  for (const LoneSampleCase &c : cases) {
    EXPECT_EQ(run_line(c), c.out) << (c.reversible ? "5-3 " : "9-7 ") << (c.forward ? "forward" : "inverse")
                                  << " x0 " << c.x0 << " levels " << c.levels;
  }
}

// Following the steps of ref_forward_97, the high value goes 3000, -172, 1626 and the low value
// 1000, 1018, 2460. The final scaling brings them to 1000 and 2000.
TEST(Wavelet, Irreversible97ForwardLine) {
  Plane p(0, 0, 2, 1, 2);
  p.cells = {1000, 3000};
  p.tilec.data = p.cells.data();
  dwt_forward_97(&p.tilec);
  EXPECT_EQ(p.cells, (std::vector<int32_t>{2000, 1000}));
}

struct FloatLine {
  int x0;
  // Stored order, low values first: three values from x 0 are two low and one high, while two
  // values from x 1 are one of each.
  std::vector<float> in;
  std::vector<uint32_t> out;  // exact single-precision results
};

// The expected values are bit patterns, so an inverse that rounds at other points can fail here
// even when its error is tiny.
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
  // The Plane has three resolutions, so it is the argument of 1 or 0 that must keep the inverse
  // from running a level.
  dwt_inverse_53(&q.tilec, 1);
  dwt_inverse_97(&q.tilec, 1);
  dwt_inverse_53(&q.tilec, 0);
  EXPECT_EQ(q.cells, before);
  // With a width of 0 there are no cells to point at; the transforms must still report success.
  Plane empty(3, 1, 0, 5, 3);
  EXPECT_EQ(dwt_forward_53(&empty.tilec), 1);
  EXPECT_EQ(dwt_inverse_97(&empty.tilec, 3), 1);
}

// Deterministic test samples in [-range, range).
void fill(std::vector<int32_t> &cells, uint32_t seed, int32_t range) {
  for (int32_t &c : cells) {
    // Unsigned arithmetic makes the step wrap modulo 2^32. The low bits of such a generator repeat
    // after short periods, so the next line drops eight of them.
    seed = seed * 1664525u + 1013904223u;
    // For range 128 the remainder is 0 to 255 and the result -128 to 127. The shifted seed stays
    // below 2^24, so a range above 2^23 would not be covered in full.
    c = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(2 * range)) - range;
  }
}

// These four reach each pairing of parities on the first two levels: 0 is even then even, 1 odd
// then odd, 2 even then odd (1), 3 odd then even (2).
const int kOrigins[] = {0, 1, 2, 3};
// The small sizes shrink to lone samples and empty bands within a few levels; 64 and 65 stand on
// both sides of a power of two.
const int kSizes[] = {1, 2, 3, 5, 17, 64, 65};

// Runs check over every layout of the table, stopping at the first failure.
template <typename Check>
void for_each_layout(Check check) {
  // 4 x 4 origins, 7 x 7 sizes and 7 resolution counts make 5488 layouts.
  for (int ox : kOrigins) {
    for (int oy : kOrigins) {
      for (int w : kSizes) {
        for (int h : kSizes) {
          for (int numres = 1; numres <= 7; ++numres) {
            check(ox, oy, w, h, numres);
            // A failed ASSERT only returns from check itself, so the loops have to look for it
            // here to stop.
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

// Lifting can be undone exactly despite its rounding, because each inverse step recomputes the
// same rounded amount from values that the matching forward step left alone. This holds only if
// steps and axes are undone in reverse order.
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
    // The forward transform leaves integers and the inverse expects floats, so each cell is
    // converted by value and its bits are put back in the same place.
    for (int32_t &c : p.cells) {
      const float v = static_cast<float>(c);
      std::memcpy(&c, &v, 4);
    }
    ASSERT_EQ(dwt_inverse_97(&p.tilec, numres), 1);
    for (size_t i = 0; i < original.size(); ++i) {
      // Dividing by 2048 removes the 11 fractional bits, so the limit of 1.0 is one whole sample
      // step.
      const double back = p.floats()[i] / 2048.0;
      ASSERT_LE(std::fabs(back - original[i]), 1.0)
          << "origin " << ox << "," << oy << " size " << w << "x" << h << " resolutions " << numres << " at " << i;
    }
  });
}

// ---------------------------------------------------------------- reference transforms
// One line at a time, gathered and stored back, exactly as the transforms are
// defined; the library's row-wise lifting must match them bit for bit.

template <typename T>
struct RefLine {
  // A reference to the caller's vector: the lifting steps change that vector directly.
  std::vector<T> &w;  // interleaved values
  // Numbers of low and high values, and the parity of the first coordinate. Five values at parity
  // 1 have sn 2 and dn 3. The declaration order matters, as dn is initialised from sn.
  int sn, dn, parity;
  RefLine(std::vector<T> &values, int p)
      : w(values),
        sn(p == 0 ? (static_cast<int>(values.size()) + 1) / 2 : static_cast<int>(values.size()) / 2),
        dn(static_cast<int>(values.size()) - sn),
        parity(p) {}
  // At parity 0 the low values stand at positions 0, 2, 4; at parity 1 at 1, 3, 5, with the high
  // ones in between.
  T &L(int i) { return w[2 * i + parity]; }
  T &H(int i) { return w[2 * i + 1 - parity]; }
  // Repeats the edge value for a neighbour beyond either end. This needs at least one low value,
  // which lifted() ensures for lines of two or more.
  T Lc(int i) { return L(i < 0 ? 0 : (i >= sn ? sn - 1 : i)); }
  T Hc(int i) { return H(i < 0 ? 0 : (i >= dn ? dn - 1 : i)); }
  bool lone_high() const { return sn == 0 && dn == 1; }
  // Offsets of the first neighbour: H(i) sits between L(i + hl) and L(i + hl + 1),
  // L(i) between H(i + lh) and H(i + lh + 1).
  int hl() const { return -parity; }
  // At parity 0 this is -1, so L(i) lies between H(i - 1) and H(i); at parity 1 it is 0, so L(i)
  // lies between H(i) and H(i + 1).
  int lh() const { return parity - 1; }
  bool lifted() const { return sn + dn >= 2; }
};

// Reduces modulo 2^32 by way of the unsigned type: 2^31 becomes INT32_MIN.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The high values are predicted first and the low ones are then updated from the new high ones.
// {10, 0, 10} at parity 1 has the low value 0 in the middle: both high values stay 10 and the low
// one becomes 0 + ((10 + 10 + 2) >> 2) = 5.
void ref_forward_53(std::vector<int32_t> &values, int parity) {
  RefLine<int32_t> l(values, parity);
  if (l.lone_high()) l.H(0) = wrap32(int64_t{l.H(0)} * 2);
  if (!l.lifted()) return;
  const int a = l.hl(), b = l.lh();
  for (int i = 0; i < l.dn; ++i) l.H(i) = wrap32(l.H(i) - ((int64_t{l.Lc(i + a)} + l.Lc(i + a + 1)) >> 1));
  for (int i = 0; i < l.sn; ++i) l.L(i) = wrap32(l.L(i) + ((int64_t{l.Hc(i + b)} + l.Hc(i + b + 1) + 2) >> 2));
}

// Restores the low values first, while the high ones are still those the forward update used, and
// then the high values from the restored low ones.
void ref_inverse_53(std::vector<int32_t> &values, int parity) {
  RefLine<int32_t> l(values, parity);
  if (l.lone_high()) l.H(0) /= 2;
  if (!l.lifted()) return;
  const int a = l.hl(), b = l.lh();
  for (int i = 0; i < l.sn; ++i) l.L(i) = wrap32(l.L(i) - ((int64_t{l.Hc(i + b)} + l.Hc(i + b + 1) + 2) >> 2));
  for (int i = 0; i < l.dn; ++i) l.H(i) = wrap32(l.H(i) + ((int64_t{l.Lc(i + a)} + l.Lc(i + a + 1)) >> 1));
}

// Multiplies by k / 8192 and rounds to nearest, the added 4096 being one half. So 6659 scales by
// about 0.813 and 5038 by about 0.615.
int64_t ref_fix(int64_t v, int64_t k) { return (v * k + 4096) >> 13; }

void ref_forward_97(std::vector<int32_t> &values, int parity) {
  RefLine<int32_t> l(values, parity);
  if (!l.lifted()) return;  // a lone sample of the 9-7 is left as it is
  const int a = l.hl(), b = l.lh();
  // The sign is applied after rounding. Passing a negative k instead would give another result
  // where the product falls exactly half way.
  auto high = [&](int64_t k, int sign) {
    for (int i = 0; i < l.dn; ++i) l.H(i) = wrap32(l.H(i) + sign * ref_fix(int64_t{l.Lc(i + a)} + l.Lc(i + a + 1), k));
  };
  auto low = [&](int64_t k, int sign) {
    for (int i = 0; i < l.sn; ++i) l.L(i) = wrap32(l.L(i) + sign * ref_fix(int64_t{l.Hc(i + b)} + l.Hc(i + b + 1), k));
  };
  high(12993, -1);
  low(434, -1);
  high(7233, 1);
  low(3633, 1);
  for (int i = 0; i < l.dn; ++i) l.H(i) = wrap32(ref_fix(l.H(i), 5038));
  for (int i = 0; i < l.sn; ++i) l.L(i) = wrap32(ref_fix(l.L(i), 6659));
}

void ref_inverse_97(std::vector<float> &values, int parity) {
  RefLine<float> l(values, parity);
  if (!l.lifted()) return;  // a lone sample of the 9-7 is left as it is
  // a and b shorten the plain loops by one where the second neighbour is at i + 1, so that those
  // loops read no value past the end.
  const int a = parity, b = 1 - parity;
  // The product of two floats is exact in double, so each value is rounded to single precision
  // just once.
  for (int i = 0; i < l.sn; ++i) l.L(i) = static_cast<float>(double{l.L(i)} * double{1.2301740646362305f});
  for (int i = 0; i < l.dn; ++i) l.H(i) = static_cast<float>(double{l.H(i)} * double{1.625732421875f});
  auto update_low = [&](float c) {
    const int m = std::min(l.sn, l.dn - a);
    for (int i = 0; i < m; ++i) {
      const float n1 = parity == 0 ? l.H(std::max(i - 1, 0)) : l.H(i);
      const float n2 = parity == 0 ? l.H(i) : l.H(i + 1);
      l.L(i) = static_cast<float>(double{l.L(i)} + double{c} * (double{n1} + double{n2}));
    }
    // Values left over have no second neighbour and count the last one twice: with five values at
    // parity 0, sn is 3 and dn 2, so L(2) uses H(1) alone. Here the product is rounded to single
    // before the sum, unlike in the loop above, and a comparison of bits depends on that.
    const float tail = static_cast<float>(2.0 * c);
    for (int i = std::max(m, 0); i < l.sn; ++i) {
      l.L(i) = static_cast<float>(double{l.L(i)} + double{static_cast<float>(double{tail} * l.H(l.dn - 1))});
    }
  };
  auto update_high = [&](float c) {
    const int m = std::min(l.dn, l.sn - b);
    for (int i = 0; i < m; ++i) {
      const float n1 = parity == 0 ? l.L(i) : l.L(std::max(i - 1, 0));
      const float n2 = parity == 0 ? l.L(i + 1) : l.L(i);
      l.H(i) = static_cast<float>(double{l.H(i)} + double{c} * (double{n1} + double{n2}));
    }
    const float tail = static_cast<float>(2.0 * c);
    for (int i = std::max(m, 0); i < l.dn; ++i) {
      l.H(i) = static_cast<float>(double{l.H(i)} + double{static_cast<float>(double{tail} * l.L(l.sn - 1))});
    }
  };
  // The forward steps in reverse order with opposite signs: 3633, 7233, 434 and 12993 over 8192
  // are about 0.443, 0.883, 0.053 and 1.586. The scaling above likewise undoes the forward scaling
  // first.
  update_low(-0.4435068666934967f);
  update_high(-0.8829110860824585f);
  update_low(0.05298011749982834f);
  update_high(1.5861343145370483f);
}

// Gathers count cells from first with the given step into a line in stored
// order (low values, then high values) or interleaved order, and back.
template <typename T>
std::vector<T> gather(const T *first, ptrdiff_t step, int count) {
  // A step of 1 reads a row; a step of the plane's width reads a column.
  std::vector<T> line(count);
  for (int i = 0; i < count; ++i) line[i] = first[i * step];
  return line;
}

template <typename T>
std::vector<T> interleaved(const std::vector<T> &stored, int parity) {
  // {5, 10, 10} at parity 1 has one low value and becomes {10, 5, 10}. The split must follow the
  // same rule as RefLine, or low and high values would trade places.
  const int n = static_cast<int>(stored.size());
  const int sn = parity == 0 ? (n + 1) / 2 : n / 2;
  std::vector<T> line(n);
  for (int i = 0; i < sn; ++i) line[2 * i + parity] = stored[i];
  for (int i = 0; i < n - sn; ++i) line[2 * i + 1 - parity] = stored[sn + i];
  return line;
}

template <typename T>
std::vector<T> stored_order(const std::vector<T> &line, int parity) {
  const int n = static_cast<int>(line.size());
  const int sn = parity == 0 ? (n + 1) / 2 : n / 2;
  std::vector<T> stored(n);
  for (int i = 0; i < sn; ++i) stored[i] = line[2 * i + parity];
  for (int i = 0; i < n - sn; ++i) stored[sn + i] = line[2 * i + 1 - parity];
  return stored;
}

template <typename T>
void scatter(const std::vector<T> &line, T *first, ptrdiff_t step) {
  for (size_t i = 0; i < line.size(); ++i) first[i * step] = line[i];
}

template <typename T, typename LineTransform>
void ref_forward(Plane &p, T *data, LineTransform transform) {
  const ptrdiff_t w = p.tilec.x1 - p.tilec.x0;
  // Each level gathers its low values in the top left corner, and the next lower resolution is
  // then transformed within that corner. Resolution 0 is what remains, so the loop ends at 1.
  for (int r = p.tilec.numresolutions - 1; r >= 1; --r) {
    const tcd_res &res = p.resolutions[r];
    const int rw = res.x1 - res.x0, rh = res.y1 - res.y0;
    // Columns go before rows here and after them in ref_inverse; with rounding in each step the
    // two orders are not interchangeable.
    for (int j = 0; j < rw; ++j) {
      std::vector<T> line = gather(data + j, w, rh);
      transform(line, res.y0 & 1);
      scatter(stored_order(line, res.y0 & 1), data + j, w);
    }
    for (int j = 0; j < rh; ++j) {
      std::vector<T> line = gather(data + j * w, 1, rw);
      transform(line, res.x0 & 1);
      scatter(stored_order(line, res.x0 & 1), data + j * w, 1);
    }
  }
}

template <typename T, typename LineTransform>
void ref_inverse(Plane &p, T *data, LineTransform transform) {
  const ptrdiff_t w = p.tilec.x1 - p.tilec.x0;
  // Works upwards, since the low band of each resolution is the finished result of the one below.
  for (int r = 1; r < p.tilec.numresolutions; ++r) {
    const tcd_res &res = p.resolutions[r];
    const int rw = res.x1 - res.x0, rh = res.y1 - res.y0;
    for (int j = 0; j < rh; ++j) {
      std::vector<T> line = interleaved(gather(data + j * w, 1, rw), res.x0 & 1);
      transform(line, res.x0 & 1);
      scatter(line, data + j * w, 1);
    }
    for (int j = 0; j < rw; ++j) {
      std::vector<T> line = interleaved(gather(data + j, w, rh), res.y0 & 1);
      transform(line, res.y0 & 1);
      scatter(line, data + j, w);
    }
  }
}

// Compares all four transforms of the library with the reference on one layout.
void compare_with_reference(int ox, int oy, int w, int h, int numres) {
  Plane fast(ox, oy, w, h, numres), ref(ox, oy, w, h, numres);
  const std::string where = "origin " + std::to_string(ox) + "," + std::to_string(oy) + " size " + std::to_string(w) +
                            "x" + std::to_string(h) + " resolutions " + std::to_string(numres);
  fill(fast.cells, static_cast<uint32_t>(ox + 4 * oy + 16 * w + 1024 * h + numres), 1 << 20);
  ref.cells = fast.cells;
  // The stages are chained: each integer transform starts from the cells the one before it left,
  // which the assertion has just shown to be equal on both sides.
  dwt_forward_53(&fast.tilec);
  ref_forward(ref, ref.cells.data(), ref_forward_53);
  ASSERT_EQ(fast.cells, ref.cells) << "forward 5-3, " << where;
  dwt_inverse_53(&fast.tilec, numres);
  ref_inverse(ref, ref.cells.data(), ref_inverse_53);
  ASSERT_EQ(fast.cells, ref.cells) << "inverse 5-3, " << where;
  dwt_forward_97(&fast.tilec);
  ref_forward(ref, ref.cells.data(), ref_forward_97);
  ASSERT_EQ(fast.cells, ref.cells) << "forward 9-7, " << where;
  // Dividing by 7 gives most cells a fraction that single precision must round, which makes
  // differences in rounding visible.
  for (size_t i = 0; i < fast.cells.size(); ++i) fast.floats()[i] = static_cast<float>(fast.cells[i]) / 7.0f;
  ref.cells = fast.cells;
  dwt_inverse_97(&fast.tilec, numres);
  ref_inverse(ref, ref.floats(), ref_inverse_97);
  ASSERT_EQ(fast.cells, ref.cells) << "inverse 9-7 (compared bit for bit), " << where;
}

TEST(Wavelet, RowWiseLiftingMatchesTheLineByLineDefinition) {
  for_each_layout(compare_with_reference);
  // Wide enough for several strips of columns.
  for (int ox : {0, 1}) {
    for (int w : {600, 1100}) {
      for (int h : {3, 10}) {
        // x and y get opposite parities, so a mix-up of the two axes would show.
        compare_with_reference(ox, 1 - ox, w, h, 4);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A tile-component of one cell meets a level that changes it wherever its
// coordinate at that level is odd, in either axis: origins up to 2^6 in each
// reach every combination of parities over six levels.
TEST(Wavelet, OneCellComponentsMatchTheDefinitionAtEveryOrigin) {
  for (int ox = 0; ox < 64; ++ox) {
    // Tries a third of the pairs: each ox meets 21 or 22 values of oy, starting at a different
    // offset for neighbouring ox.
    for (int oy = ox % 3; oy < 64; oy += 3) {
      for (int numres = 2; numres <= 7; ++numres) {
        compare_with_reference(ox, oy, 1, 1, numres);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(Wavelet, LongLinesLiftedInSeveralAdvancesMatchTheDefinition) {
  // Columns and rows long enough that the lifting sweeps along them in
  // several chunks, the last one short or a single position.
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1, 2049}, {7, 700}, {33, 300}, {130, 40}, {257, 9}, {513, 2}, {2, 513}};
  for (const Size size : sizes) {
    for (int origin : {0, 1}) {
      // Over both origins the two calls cover all four pairings of x and y parity.
      compare_with_reference(origin, 1 - origin, size.width, size.height, 3);
      compare_with_reference(origin, origin, size.width, size.height, 2);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Wavelet, PartialInverseGivesTheLowerResolution) {
  // Rebuilding two of four resolutions gives what one forward level leaves in resolution 2.
  Plane full(3, 2, 37, 29, 4);
  fill(full.cells, 99, 500);
  Plane one_level(3, 2, 37, 29, 2);
  one_level.cells = full.cells;
  one_level.tilec.data = one_level.cells.data();
  // The same rectangles the constructor worked out: one halving and none, as for resolutions 2 and
  // 3 of four.
  one_level.resolutions[0] = full.resolutions[2];
  one_level.resolutions[1] = full.resolutions[3];
  dwt_forward_53(&full.tilec);
  dwt_forward_53(&one_level.tilec);
  // Three resolutions mean two inverse levels, so the level between resolutions 2 and 3 stays
  // transformed.
  dwt_inverse_53(&full.tilec, 3);
  const tcd_res &low = full.resolutions[2];
  // Only the 18 x 15 low corner is compared, still with the stride of 37; the cells around it hold
  // high bands, which differ in meaning between the two planes only below resolution 2.
  for (int y = 0; y < low.y1 - low.y0; ++y) {
    for (int x = 0; x < low.x1 - low.x0; ++x) {
      ASSERT_EQ(full.cells[y * 37 + x], one_level.cells[y * 37 + x]) << x << "," << y;
    }
  }
}

TEST(Wavelet, HostileCoefficientsDoNotOverflow) {
  Plane p(1, 0, 9, 9, 4);
  // Mixes the two extreme values with -1, so that neighbour sums and differences leave the 32-bit
  // range.
  for (size_t i = 0; i < p.cells.size(); ++i) p.cells[i] = (i % 3 == 0) ? INT32_MAX : (i % 3 == 1 ? INT32_MIN : -1);
  const std::vector<int32_t> hostile = p.cells;
  // The 5-3 lifting wraps modulo 2^32 exactly as the 64-bit definition does.
  Plane ref(1, 0, 9, 9, 4);
  ref.cells = hostile;
  dwt_forward_53(&p.tilec);
  ref_forward(ref, ref.cells.data(), ref_forward_53);
  ASSERT_EQ(p.cells, ref.cells) << "forward 5-3";
  dwt_inverse_53(&p.tilec, 4);
  ref_inverse(ref, ref.cells.data(), ref_inverse_53);
  ASSERT_EQ(p.cells, ref.cells) << "inverse 5-3";
  p.cells = hostile;
  p.tilec.data = p.cells.data();
  ref.cells = hostile;
  dwt_forward_97(&p.tilec);
  ref_forward(ref, ref.cells.data(), ref_forward_97);
  ASSERT_EQ(p.cells, ref.cells) << "forward 9-7: the 32-bit lanes wrap as the 64-bit definition does";
  p.cells = hostile;
  p.tilec.data = p.cells.data();
  // Nothing is compared after these two calls. The inverse 9-7 simply reads as floats whatever
  // bits the inverse 5-3 left.
  dwt_inverse_53(&p.tilec, 4);
  dwt_inverse_97(&p.tilec, 4);
  SUCCEED() << "no arithmetic fault under the sanitizers";
}

}  // namespace
