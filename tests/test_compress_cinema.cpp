// The Digital Cinema presets of the encoder program: the coding preset, the
// per-image profile checks with their messages, the layer rates against the
// profiles' byte limits, and the 4K progression changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline_support.h"
#include "compress_cinema.h"
#include "compress_cmdline.h"

namespace {

// The text carries the size of the image, so this constant fits just the 1920 x 800 cases and
// kNot4K just the 2048 x 1080 one.
const std::string kNot2K =
    "Image coordinates 1920 x 800 is not 2K compliant.\nJPEG Digital Cinema Profile-3 (2K profile) compliance "
    "requires that at least one of coordinates match 2048 x 1080\n";
const std::string kNot4K =
    "Image coordinates 2048 x 1080 is not 4K compliant.\nJPEG Digital Cinema Profile-4(4K profile) compliance "
    "requires that at least one of coordinates match 4096 x 2160\n";

// The geometry of an image without samples, which the setup never reads.
struct image_geometry {
  int32_t width, height, numcomps, precision, subsampling;
};

// image.components points into comps, so the object must outlive each use of image, and a copy
// would still point at the components of the original.
struct geometry_image {
  std::vector<tkw_image_comp> comps;
  tkw_image image{};

  // The vector zeroes its elements, so the component fields not set below, the sample pointer
  // among them, stay zero.
  explicit geometry_image(const image_geometry &g) : comps(g.numcomps) {
    for (tkw_image_comp &comp : comps) {
      comp.width = g.width;
      comp.height = g.height;
      comp.precision = g.precision;
      comp.subsampling_x = comp.subsampling_y = g.subsampling;
    }
    image.numcomps = g.numcomps;
    image.components = comps.data();
  }
};

// Parameters after the command line of a cinema run: the mode and profile
// the option sets, the resolution count and the layer rates given.
tkw_encoder_params cinema_params(tkw_cinema_mode mode, int32_t resolutions, const std::vector<float> &rates) {
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  params.cinema_mode = mode;
  // Modes other than 4K at 24 frames get the 2K profile, TKW_CINEMA_OFF included; the test of that
  // mode does not look at the profile.
  params.profile = mode == TKW_CINEMA_4K_24 ? TKW_PROFILE_CINEMA_4K : TKW_PROFILE_CINEMA_2K;
  params.num_resolutions = resolutions;
  // The list length is the layer count, so {0} means one layer with rate 0, which stands for no
  // rate given.
  params.num_layers = static_cast<int32_t>(rates.size());
  for (size_t i = 0; i < rates.size(); ++i) params.layer_rates[i] = rates[i];
  return params;
}

// What one setup leaves behind: the changed parameters and the text on standard output, where the
// compliance messages go.
struct setup_run {
  tkw_encoder_params params;
  std::string out;
};

// Runs the per-image setup as the main loop does, from a copy of the rates.
setup_run run_setup(tkw_encoder_params params, const image_geometry &geometry, bool rates_copied = true) {
  // The setup reads the rates from the folder and writes its results to params.layer_rates, so the
  // two must not share storage. params is itself a copy, which leaves the caller's parameters as
  // they were.
  std::vector<float> rates(params.layer_rates, params.layer_rates + params.num_layers);
  batch_folder folder{};
  folder.rates = rates_copied ? rates.data() : nullptr;
  const geometry_image image(geometry);
  const CapturedStreams streams = capture_streams([&] { enc_setup_cinema(&params, &image.image, &folder); });
  return {params, streams.out};
}

// Three components of 12 bits make 2048 * 1080 * 36 = 79626240 raw bits; the 4K image has four
// times as many.
constexpr image_geometry k2K{2048, 1080, 3, 12, 1};
constexpr image_geometry k4K{4096, 2160, 3, 12, 1};

// One row of input and expected result. The rates are compression ratios, so a larger number means
// fewer bytes.
struct setup_case {
  const char *name;
  tkw_cinema_mode mode;
  image_geometry image;
  int32_t resolutions;
  std::vector<float> rates;
  // expected
  int32_t resolutions_used;
  std::vector<float> layer_rates;
  int32_t max_component_bytes;
  tkw_profile profile;
  std::string out;
};

TEST(CinemaSetup, ResolutionsRatesLimitsAndSizeChecks) {
  // Raw bits divided by the bits allowed per image, 1302083 bytes * 8 = 10416664, give the
  // smallest ratio that fits. Rate 5 would need 15925248 bits and is replaced by this limit; rate
  // 10 needs 7962624 and stays.
  const float limit_2k_24 = 79626240.0f / 10416664.0f;  // about 7.644
  // At 48 frames an image may take 651041 bytes, or 5208328 bits, so rate 10 no longer fits while
  // rate 20, with 3981312 bits, does.
  const float limit_2k_48 = 79626240.0f / 5208328.0f;   // about 15.288
  // The limit follows the size of the image: 1920 x 800 gives 55296000 / 10416664, about 5.31, and
  // subsampling by 2 in both directions divides the raw size by 4. The row of 40000 x 1080 with 64
  // bits per pixel has 2764800000 raw bits, more than a signed 32-bit integer holds, so the
  // product must not be formed in one.
  const std::vector<setup_case> cases = {
      {"2K 24, no rate: the layer limit", TKW_CINEMA_2K_24, k2K, 6, {0}, 6, {limit_2k_24}, 1041666,
       TKW_PROFILE_CINEMA_2K, ""},
      {"2K 24, rate 5 gives too many bytes", TKW_CINEMA_2K_24, k2K, 6, {5}, 6, {limit_2k_24}, 1041666,
       TKW_PROFILE_CINEMA_2K, ""},
      {"2K 24, rate 10 fits", TKW_CINEMA_2K_24, k2K, 6, {10}, 6, {10}, 1041666, TKW_PROFILE_CINEMA_2K, ""},
      {"2K 48, rate 10 gives too many bytes", TKW_CINEMA_2K_48, k2K, 6, {10}, 6, {limit_2k_48}, 520833,
       TKW_PROFILE_CINEMA_2K, ""},
      {"2K 48, two layers each checked", TKW_CINEMA_2K_48, k2K, 6, {20, 0}, 6, {20, limit_2k_48}, 520833,
       TKW_PROFILE_CINEMA_2K, ""},
      {"2K lowers 9 resolutions to 6", TKW_CINEMA_2K_24, k2K, 9, {0}, 6, {limit_2k_24}, 1041666,
       TKW_PROFILE_CINEMA_2K, ""},
      {"2K raises 0 resolutions to 1", TKW_CINEMA_2K_24, k2K, 0, {0}, 1, {limit_2k_24}, 1041666,
       TKW_PROFILE_CINEMA_2K, ""},
      {"4K lowers 9 resolutions to 7", TKW_CINEMA_4K_24, k4K, 9, {0}, 7, {4 * limit_2k_24}, 1041666,
       TKW_PROFILE_CINEMA_4K, ""},
      {"4K raises 0 resolutions to 1", TKW_CINEMA_4K_24, k4K, 0, {0}, 1, {4 * limit_2k_24}, 1041666,
       TKW_PROFILE_CINEMA_4K, ""},
      {"2K: a matching height is enough", TKW_CINEMA_2K_24, {1920, 1080, 3, 12, 1}, 6, {10}, 6, {10}, 1041666,
       TKW_PROFILE_CINEMA_2K, ""},
      {"2K: neither side matches", TKW_CINEMA_2K_24, {1920, 800, 3, 12, 1}, 6, {0},
       6, {1920.0f * 800 * 36 / 10416664.0f}, 1041666, TKW_PROFILE_STD, kNot2K},
      {"4K: a 2K image does not match", TKW_CINEMA_4K_24, k2K, 6, {0}, 6, {limit_2k_24}, 1041666, TKW_PROFILE_STD,
       kNot4K},
      {"raw size beyond 32 bits", TKW_CINEMA_2K_24, {40000, 1080, 4, 16, 1}, 6, {0}, 6,
       {40000.0f * 1080 * 64 / 10416664.0f}, 1041666, TKW_PROFILE_CINEMA_2K, ""},
      {"subsampled components", TKW_CINEMA_2K_24, {2048, 1080, 3, 12, 2}, 6, {0}, 6, {limit_2k_24 / 4}, 1041666,
       TKW_PROFILE_CINEMA_2K, ""},
  };
  for (const setup_case &c : cases) {
    SCOPED_TRACE(c.name);
    const setup_run run = run_setup(cinema_params(c.mode, c.resolutions, c.rates), c.image);
    EXPECT_EQ(run.params.num_resolutions, c.resolutions_used);
    // Asserted because the loop below indexes by the expected layer count.
    ASSERT_EQ(run.params.num_layers, static_cast<int32_t>(c.layer_rates.size()));
    for (size_t i = 0; i < c.layer_rates.size(); ++i) EXPECT_FLOAT_EQ(run.params.layer_rates[i], c.layer_rates[i]);
    EXPECT_EQ(run.params.max_component_bytes, c.max_component_bytes);
    EXPECT_EQ(run.params.alloc_by_rate, 1);
    // An image that matches neither side falls back to TKW_PROFILE_STD but still gets its rates
    // and the component limit.
    EXPECT_EQ(run.params.profile, c.profile);
    EXPECT_EQ(run.out, c.out);
  }
}

// A batch reuses one parameter record for all its images. The large image raises the ratio from 10
// to about 30.58; if the small image started from that value, which also fits, it would be
// compressed three times as hard as asked.
TEST(CinemaSetup, RatesStartAgainFromTheCommandLineForEveryImage) {
  tkw_encoder_params params = cinema_params(TKW_CINEMA_2K_24, 6, {10});
  std::vector<float> command_line_rates{10};
  batch_folder folder{};
  folder.rates = command_line_rates.data();
  const geometry_image large({4096, 2160, 3, 12, 1}), small(k2K);
  capture_streams([&] { enc_setup_cinema(&params, &large.image, &folder); });
  EXPECT_FLOAT_EQ(params.layer_rates[0], 4 * 79626240.0f / 10416664.0f);
  capture_streams([&] { enc_setup_cinema(&params, &small.image, &folder); });
  EXPECT_FLOAT_EQ(params.layer_rates[0], 10);
}

TEST(CinemaSetup, ProfileSetBackByOneImageStaysForTheNext) {
  tkw_encoder_params params = cinema_params(TKW_CINEMA_2K_24, 6, {0});
  // The record returned by the first run goes into the second, as it would between two images of a
  // batch. Only the profile and the output are checked, since run_setup also takes the rates from
  // the record already changed.
  params = run_setup(params, {1920, 800, 3, 12, 1}).params;
  const setup_run next = run_setup(params, k2K);
  EXPECT_EQ(next.params.profile, TKW_PROFILE_STD);
  EXPECT_EQ(next.out, "");
}

// With folder.rates null the rate of 10 in the parameters is ignored, although it would fit, and
// the layer gets the limit of about 7.644.
TEST(CinemaSetup, MissingRateCopyCountsAsNoRates) {
  const setup_run run = run_setup(cinema_params(TKW_CINEMA_2K_24, 6, {10}), k2K, false);
  EXPECT_FLOAT_EQ(run.params.layer_rates[0], 79626240.0f / 10416664.0f);
}

TEST(CinemaSetup, OtherModesOnlyAllocateByRate) {
  tkw_encoder_params params = cinema_params(TKW_CINEMA_OFF, 9, {10});
  // Cleared first, so the 1 checked below can come only from the setup.
  params.alloc_by_rate = 0;
  const setup_run run = run_setup(params, k2K);
  EXPECT_EQ(run.params.alloc_by_rate, 1);
  // The cinema limit on resolutions does not apply here, so 9 stays 9.
  EXPECT_EQ(run.params.num_resolutions, 9);
  EXPECT_FLOAT_EQ(run.params.layer_rates[0], 10);
  EXPECT_EQ(run.params.max_component_bytes, 0);
}

// A range of resolutions whose end is exclusive: {0, 5} covers 0 to 4.
struct change {
  int32_t res_start, res_end;
};

// With n resolutions the changes cover 0 to n - 1 and n - 1 to n, ends exclusive. For n = 1 the
// first range would be 0 to 0, so a single change remains and the function returns 1.
TEST(Cinema4KChanges, AllButTheLastResolutionThenTheLast) {
  struct pocs_case {
    int32_t resolutions;
    cinema_extent extent;
    std::vector<change> changes;
  };
  const std::vector<pocs_case> cases = {
      {6, {1, 3}, {{0, 5}, {5, 6}}},
      {7, {1, 3}, {{0, 6}, {6, 7}}},
      {2, {1, 3}, {{0, 1}, {1, 2}}},
      {1, {1, 3}, {{0, 1}}},  // a change over no resolution is left out
      {6, {3, 3}, {{0, 5}, {5, 6}}},
      {6, {1, 4}, {{0, 5}, {5, 6}}},
  };
  for (const pocs_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.resolutions) + " resolutions, " + std::to_string(c.extent.num_layers) +
                 " layers, " + std::to_string(c.extent.num_components) + " components");
    tkw_poc pocs[2] = {};
    // Asserted before pocs is indexed, because the array has room for two changes only.
    ASSERT_EQ(enc_cinema4k_pocs(pocs, c.resolutions, c.extent), static_cast<int>(c.changes.size()));
    for (size_t k = 0; k < c.changes.size(); ++k) {
      EXPECT_EQ(pocs[k].tile, 1);
      EXPECT_EQ(pocs[k].res_start, c.changes[k].res_start);
      EXPECT_EQ(pocs[k].res_end, c.changes[k].res_end);
      EXPECT_EQ(pocs[k].comp_start, 0);
      EXPECT_EQ(pocs[k].comp_end, c.extent.num_components);
      EXPECT_EQ(pocs[k].layer_end, c.extent.num_layers);
      EXPECT_EQ(pocs[k].prog_order, TKW_PROG_CPRL);
    }
  }
}

TEST(Cinema4KChanges, ReplaceTheCommandLineChanges) {
  tkw_encoder_params params = cinema_params(TKW_CINEMA_4K_24, 6, {0});
  // Three changes for two tiles go in, in orders other than CPRL, so the count of 2, the split at
  // 5 and the order checked below can come only from the cinema setup.
  ASSERT_TRUE(enc_parse_progression_changes("T1=0,0,1,3,3,LRCP/T1=3,0,1,6,3,RPCL/T2=0,0,1,6,3,PCRL", &params));
  const setup_run run = run_setup(params, k4K);
  ASSERT_EQ(run.params.num_pocs, 2);
  EXPECT_EQ(run.params.pocs[0].res_end, 5);
  EXPECT_EQ(run.params.pocs[1].res_start, 5);
  EXPECT_EQ(run.params.pocs[1].prog_order, TKW_PROG_CPRL);
}

TEST(CinemaPreset, SetsTheProfileCodingAndKeepsTheRest) {
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  // The values set from here on differ from what the preset writes, so a field it skips shows up.
  // The last two are ones it must leave alone.
  params.tiles_on = 1;
  params.tile_width = params.tile_height = 256;
  params.tile_origin_x = params.tile_origin_y = 3;
  params.image_origin_x = params.image_origin_y = 5;
  params.cblk_width = params.cblk_height = 64;
  params.prog_order = TKW_PROG_LRCP;
  params.roi_component = 0;
  params.subsampling_x = params.subsampling_y = 2;
  params.coding_style = TKW_CSTY_SOP;
  params.num_resolutions = 4;
  params.mode_switches = TKW_MODE_RESET;
  enc_cinema_preset(&params);
  // The preset adds the precinct flag to coding_style without clearing others, which is why the
  // SOP flag set above is expected to survive.
  const struct {
    const char *field;
    int32_t value, expected;
  } fields[] = {
      {"tiles_on", params.tiles_on, 0},
      {"tile_width", params.tile_width, 1},
      {"tile_height", params.tile_height, 1},
      {"tile_parts_on", params.tile_parts_on, 1},
      {"tile_part_split", params.tile_part_split, 'C'},
      {"tile_origin_x", params.tile_origin_x, 0},
      {"tile_origin_y", params.tile_origin_y, 0},
      {"image_origin_x", params.image_origin_x, 0},
      {"image_origin_y", params.image_origin_y, 0},
      {"cblk_width", params.cblk_width, 32},
      {"cblk_height", params.cblk_height, 32},
      {"prog_order", params.prog_order, TKW_PROG_CPRL},
      {"roi_component", params.roi_component, -1},
      {"subsampling_x", params.subsampling_x, 1},
      {"subsampling_y", params.subsampling_y, 1},
      {"irreversible", params.irreversible, 1},
      {"coding_style", params.coding_style, TKW_CSTY_SOP | TKW_CSTY_PRECINCTS},
      {"num_resolutions (kept)", params.num_resolutions, 4},
      {"mode_switches (kept)", params.mode_switches, TKW_MODE_RESET},
  };
  for (const auto &f : fields) EXPECT_EQ(f.value, f.expected) << f.field;
}

}  // namespace
