/*
 * Checks the reversible and irreversible component transforms against fixed vectors, against each
 * other and against slower references worked out inside the tests. The references are 64-bit
 * formulas cut down to 32 bits, and a separate shift pass followed by the in-place transform. The
 * in-place functions overwrite their three planes, so a test that needs the input afterwards keeps
 * a copy. Pseudo-random samples come from generators with fixed seeds, so a failure repeats with
 * the same data.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "mct.h"

namespace {

using Triple = std::array<int32_t, 3>;

struct IntegerCase {
  Triple in, out;
};

// Runs a transform over one sample of three components.
template <typename Cell, typename Transform>
std::array<Cell, 3> apply(Transform transform, std::array<Cell, 3> v) {
  transform(&v[0], &v[1], &v[2], 1);
  return v;
}

TEST(ComponentTransform, ReversibleVectors) {
  const IntegerCase cases[] = {
      {{1, 0, 0}, {0, 0, 1}},
      {{-1, 0, 0}, {-1, 0, -1}},
      {{255, 255, 255}, {255, 0, 0}},
      {{10, 20, 30}, {20, 10, -10}},
  };
  for (const IntegerCase &c : cases) {
    // The last row works out as (10 + 2*20 + 30) >> 2 = 20, 30 - 20 = 10 and 10 - 20 = -10. The
    // row with -1 pins rounding downwards: -1 >> 2 is -1, where a division would give 0.
    EXPECT_EQ(apply<int32_t>(mct_forward_rct, c.in), c.out);
    EXPECT_EQ(apply<int32_t>(mct_inverse_rct, c.out), c.in);
  }
}

TEST(ComponentTransform, ReversiblePairIsExact) {
  std::vector<int32_t> c0, c1, c2;
  uint32_t seed = 7;
  for (int i = 0; i < 4096; ++i) {
    int32_t v[3];
    for (int32_t &x : v) {
      seed = seed * 1664525u + 1013904223u;
      // The shift leaves 17 bits, so samples run from -65536 to 65535.
      x = static_cast<int32_t>(seed >> 15) - (1 << 16);
    }
    c0.push_back(v[0]);
    c1.push_back(v[1]);
    c2.push_back(v[2]);
  }
  // Copies, since both calls below work in place on c0, c1 and c2.
  const auto r = c0, g = c1, b = c2;
  mct_forward_rct(c0.data(), c1.data(), c2.data(), 4096);
  mct_inverse_rct(c0.data(), c1.data(), c2.data(), 4096);
  EXPECT_EQ(c0, r);
  EXPECT_EQ(c1, g);
  EXPECT_EQ(c2, b);
}

TEST(ComponentTransform, IrreversibleForwardVectors) {
  const IntegerCase cases[] = {
      {{1, 0, 0}, {0, 0, 1}},
      {{-1, 0, 0}, {0, 0, 0}},
      {{255 * 2048, 0, 0}, {156124, -88103, 261120}},
      {{100 * 2048, -50 * 2048, 3 * 2048 + 1}, {1814, 2448, 144775}},
  };
  // The rows of 1 and -1 pin how halves round: the third component is half the first, so 0.5
  // becomes 1 and -0.5 becomes 0.
  for (const IntegerCase &c : cases) EXPECT_EQ(apply<int32_t>(mct_forward_ict, c.in), c.out);
}

struct FloatCase {
  std::array<float, 3> in;
  std::array<uint32_t, 3> out;  // exact single-precision results
};

TEST(ComponentTransform, IrreversibleInverseVectors) {
  const FloatCase cases[] = {
      {{100.5f, -20.25f, 33.125f}, {0x4312f0f6, 0x42a7a020, 0x42813be8}},
      {{-3.0f, 0.1f, -0.7f}, {0xc07ecf42, 0xc022357e, 0xc034a8c1}},
  };
  for (const FloatCase &c : cases) {
    const std::array<float, 3> out = apply<float>(mct_inverse_ict, c.in);
    for (int k = 0; k < 3; ++k) {
      uint32_t bits;
      // Comparing bit patterns leaves no tolerance, so a change in the order of float operations
      // or a fused multiply-add can fail here.
      std::memcpy(&bits, &out[k], 4);
      EXPECT_EQ(bits, c.out[k]) << "component " << k << " = " << out[k];
    }
  }
}

TEST(ComponentTransform, NothingForEmptyCounts) {
  int32_t a = 5, b = 6, c = 7;
  mct_forward_rct(&a, &b, &c, 0);
  mct_forward_ict(&a, &b, &c, -3);
  EXPECT_EQ((Triple{a, b, c}), (Triple{5, 6, 7}));
}

TEST(ComponentTransform, HostileSamplesDoNotOverflow) {
  // These extremes make the difference of the last two 4294967295, which does not fit in 32 signed
  // bits. No result is compared; the calls just have to finish.
  int32_t a = INT32_MAX, b = INT32_MIN, c = INT32_MAX;
  mct_forward_rct(&a, &b, &c, 1);
  mct_inverse_rct(&a, &b, &c, 1);
  mct_forward_ict(&a, &b, &c, 1);
  SUCCEED() << "no arithmetic fault under the sanitizers";
}

// The transforms computed in 32-bit lanes against their 64-bit definitions,
// wrapped modulo 2^32, over samples of every size.
TEST(ComponentTransform, ThirtyTwoBitTransformsWrapAsTheDefinition) {
  using InPlace = void (*)(int32_t *, int32_t *, int32_t *, int);
  using Definition = Triple (*)(int64_t, int64_t, int64_t);
  // Static, so the lambdas in the table can use it without a capture and still convert to plain
  // function pointers.
  static const auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  // Product with a 13-bit fraction, rounded by adding half before the shift.
  static const auto fm = [](int64_t a, int64_t k) { return (a * k + 4096) >> 13; };
  struct Case {
    const char *name;
    InPlace transform;
    Definition definition;
  };
  const Case cases[] = {
      {"forward ICT", mct_forward_ict,
       [](int64_t r, int64_t g, int64_t b) {
         // Each product is rounded before the sum. For (1, 0, 2) the first component is 0 + 0 + 0
         // = 0, while rounding the sum once would give (4317 + 4096) >> 13 = 1.
         return Triple{wrap(fm(r, 2449) + fm(g, 4809) + fm(b, 934)), wrap(fm(b, 4096) - fm(r, 1382) - fm(g, 2714)),
                       wrap(fm(r, 4096) - fm(g, 3430) - fm(b, 666))};
       }},
      {"inverse RCT", mct_inverse_rct,
       [](int64_t y, int64_t u, int64_t v) {
         // The sum needs its 33rd bit because it is shifted down: two INT32_MIN give -2^30 here,
         // but a sum wrapped to 32 bits would give 0.
         const int64_t g = y - ((u + v) >> 2);
         return Triple{wrap(v + g), wrap(g), wrap(u + g)};
       }},
  };
  std::vector<int32_t> c0 = {INT32_MAX, INT32_MIN, -1, 8191, -8192, INT32_MIN, 3},
                       c1 = {INT32_MIN, INT32_MAX, 4095, -4097, 1, INT32_MIN, 3},
                       c2 = {INT32_MAX, INT32_MAX, INT32_MIN, 12345, -8191, INT32_MIN, 3};
  uint32_t seed = 3;
  for (int i = 0; i < 3000; ++i) {
    for (std::vector<int32_t> *c : {&c0, &c1, &c2}) {
      seed = seed * 1664525u + 1013904223u;
      // Shifting by 0 to 28 places keeps the sign and spreads the magnitudes from full range down
      // to -8..7.
      c->push_back(static_cast<int32_t>(seed) >> (seed % 29));
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> t0 = c0, t1 = c1, t2 = c2;
    c.transform(t0.data(), t1.data(), t2.data(), static_cast<int>(t0.size()));
    for (size_t i = 0; i < c0.size(); ++i) {
      ASSERT_EQ((Triple{t0[i], t1[i], t2[i]}), c.definition(c0[i], c1[i], c2[i]))
          << "sample " << i << ": " << c0[i] << " " << c1[i] << " " << c2[i];
    }
  }
}

// Shifting and transforming in one pass gives each component's cells of a
// shift pass and the in-place transform after it, for both transforms: 8-bit and 12-bit
// unsigned levels, signed samples, cells with and without fractional bits,
// hostile samples, rows of every length around the vector widths.
TEST(ComponentTransform, FromSamplesMatchesShiftThenTransform) {
  using InPlace = void (*)(int32_t *, int32_t *, int32_t *, int);
  using FromSamples = void (*)(const int32_t *const *, const int32_t *, const int *, int, int32_t *, int);
  struct Transform {
    InPlace in_place;
    FromSamples from_samples;
  };
  const Transform transforms[] = {{mct_forward_rct, mct_forward_rct_from_samples},
                                  {mct_forward_ict, mct_forward_ict_from_samples}};
  struct Case {
    int32_t level[3];
    int shift[3];
  };
  const Case cases[] = {{{128, 128, 128}, {11, 11, 11}},
                        {{2048, 2048, 2048}, {11, 11, 11}},
                        {{0, 0, 0}, {11, 11, 11}},
                        {{128, 0, 32768}, {11, 0, 11}},
                        {{INT32_MIN, 1, -7}, {0, 11, 31}}};
  uint32_t seed = 11;
  for (const Transform &t : transforms) {
    for (const Case &c : cases) {
      for (int n = 0; n <= 40; ++n) {
        std::vector<int32_t> samples[3];
        for (std::vector<int32_t> &plane : samples) {
          // Six fixed samples precede the random ones, so rows hold 6 to 46 samples.
          plane = {INT32_MAX, INT32_MIN, 0, -1, 255, 4095};
          for (int i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            plane.push_back(static_cast<int32_t>(seed) >> (seed % 29));
          }
        }
        const int count = static_cast<int>(samples[0].size());
        std::vector<int32_t> expected[3];
        for (int k = 0; k < 3; ++k) {
          // Unsigned arithmetic makes the subtraction and shift wrap, as INT32_MIN levels and
          // samples require. In the plain case, 255 at level 128 and shift 11 becomes 127 * 2048 =
          // 260096.
          for (const int32_t sample : samples[k])
            expected[k].push_back(static_cast<int32_t>(
                (static_cast<uint32_t>(sample) - static_cast<uint32_t>(c.level[k])) << c.shift[k]));
        }
        t.in_place(expected[0].data(), expected[1].data(), expected[2].data(), count);
        const int32_t *rows[3] = {samples[0].data(), samples[1].data(), samples[2].data()};
        for (int k = 0; k < 3; ++k) {
          // One spare cell holding 7 shows a write past the row; it is dropped before the vectors
          // are compared.
          std::vector<int32_t> cells(count + 1, 7);
          t.from_samples(rows, c.level, c.shift, k, cells.data(), count);
          EXPECT_EQ(cells.back(), 7) << "written past the row";
          cells.pop_back();
          ASSERT_EQ(cells, expected[k])
              << (t.in_place == mct_forward_rct ? "reversible" : "irreversible") << ", component " << k << ", level "
              << c.level[k] << ", " << count << " samples";
        }
      }
    }
  }
}

TEST(ComponentTransform, Weights) {
  const double rct[] = {1.732, 0.8292, 0.8292}, ict[] = {1.732, 1.805, 1.573};
  for (int k = 0; k < 3; ++k) {
    // Exact equality of doubles: the functions must return these very constants, not values
    // recomputed with rounding.
    EXPECT_EQ(mct_rct_norm(k), rct[k]);
    EXPECT_EQ(mct_ict_norm(k), ict[k]);
  }
}

}  // namespace
