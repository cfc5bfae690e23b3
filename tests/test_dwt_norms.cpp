/*
 * Checks the band gains, band norms and quantiser step sizes that go with the two wavelet filters.
 * The norms are compared with fixed table values and, at higher levels, by their growth from one
 * level to the next. The step sizes are computed into coding parameters made by component, then
 * read back as an exponent and an 11-bit mantissa per band.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dwt.h"
#include "j2k.h"

namespace {

// Sets the filter and the quantiser together, as the step sizes depend on both. The other fields
// are zero, so entries that are not filled in can be recognised later.
j2k_comp_coding_params component(int resolutions, bool irreversible) {
  j2k_comp_coding_params tccp{};
  tccp.numresolutions = resolutions;
  tccp.reversible = irreversible ? 0 : 1;
  tccp.quant_style = irreversible ? J2K_QUANT_SCALAR_EXPOUNDED : J2K_QUANT_NONE;
  return tccp;
}

}  // namespace

TEST(BandGains, ByOrientation) {
  const int gains_53[] = {0, 1, 1, 2};
  for (int orient = 0; orient < 4; ++orient) {
    EXPECT_EQ(dwt_band_gain_53(orient), gains_53[orient]);
    EXPECT_EQ(dwt_band_gain_97(orient), 0);
  }
}

TEST(BandNorms, PublishedValues) {
  struct Case {
    double (*norm)(int, int);
    int level, orient;
    double expected;
  };
  const Case cases[] = {{dwt_band_norm_53, 0, 0, 1.0},    {dwt_band_norm_53, 2, 0, 2.75},
                        {dwt_band_norm_53, 0, 3, 0.7186}, {dwt_band_norm_53, 9, 0, 341.3},
                        {dwt_band_norm_97, 5, 0, 33.84},  {dwt_band_norm_97, 8, 3, 557.2},
                        {dwt_band_norm_97, 0, 1, 2.022},  {dwt_band_norm_97, 3, 2, 17.04}};
  for (const Case &c : cases) EXPECT_EQ(c.norm(c.level, c.orient), c.expected) << c.level << " " << c.orient;
}

// Entries the published tables leave open are computed from the filters; they
// continue the tables' growth of about a factor 2 per level.
TEST(BandNorms, ComputedBeyondThePublishedTables) {
  for (auto norm : {dwt_band_norm_53, dwt_band_norm_97}) {
    for (int orient = 0; orient < 4; ++orient) {
      for (int level = 9; level <= 32; ++level) {
        const double ratio = norm(level, orient) / norm(level - 1, orient);
        ASSERT_TRUE(std::isfinite(norm(level, orient)));
        ASSERT_NEAR(ratio, 2.0, 0.01) << "level " << level << " orientation " << orient;
      }
    }
  }
  EXPECT_NEAR(dwt_band_norm_97(9, 1), 2 * 549.0, 5.0);
  // Beyond level 32 the norm stays at its value for level 32.
  EXPECT_EQ(dwt_band_norm_97(40, 0), dwt_band_norm_97(32, 0));
}

TEST(StepSizes, ReversibleWithoutQuantisation) {
  j2k_comp_coding_params tccp = component(3, false);
  dwt_explicit_stepsizes(&tccp, 8);
  // The precision of 8 plus the 5-3 gain of each band: 8 + 0 for the low band, then 9, 9, 10 for
  // each of the two higher resolutions.
  const int exponents[] = {8, 9, 9, 10, 9, 9, 10};
  for (int band = 0; band < 7; ++band) {
    EXPECT_EQ(tccp.stepsizes[band].mantissa, 0) << band;
    EXPECT_EQ(tccp.stepsizes[band].exponent, exponents[band]) << band;
  }
}

TEST(StepSizes, IrreversibleLowBand) {
  j2k_comp_coding_params tccp = component(6, true);
  dwt_explicit_stepsizes(&tccp, 8);
  // The norm is 33.84, and 8192 / 33.84 gives 242. Its top bit is bit 7, six below bit 13, so the
  // exponent is 8 + 6. Shifted up to 12 bits it is 3872, whose low 11 bits are 1824.
  EXPECT_EQ(tccp.stepsizes[0].exponent, 14);
  EXPECT_EQ(tccp.stepsizes[0].mantissa, 1824);
  // HH of the full resolution: step 1 / 2.08, v 3938, exponent 8 + 2.
  EXPECT_EQ(tccp.stepsizes[15].exponent, 10);
  EXPECT_EQ(tccp.stepsizes[15].mantissa, 3938 & 0x7ff);
}

TEST(StepSizes, EveryResolutionCountUpToTheLimit) {
  for (int resolutions = 1; resolutions <= TKW_MAX_RESOLUTIONS; ++resolutions) {
    j2k_comp_coding_params tccp = component(resolutions, true);
    dwt_explicit_stepsizes(&tccp, 12);
    // One low band plus three for each further resolution: six resolutions give 16 bands.
    for (int band = 0; band < 3 * resolutions - 2; ++band) {
      ASSERT_GE(tccp.stepsizes[band].mantissa, 0);
      ASSERT_LT(tccp.stepsizes[band].mantissa, 2048);
      ASSERT_GT(tccp.stepsizes[band].exponent, 0);
    }
    if (3 * resolutions - 2 < J2K_MAX_STEPSIZES) {
      // The entry after the last band must still be the zero from component.
      EXPECT_EQ(tccp.stepsizes[3 * resolutions - 2].exponent, 0);
    }
  }
}
