// Progression changes whose ranges overlap or nest: every packet is written
// once, under the first change that covers it, across all tile-parts, so that
// the decoder reads the codestream back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_harness.h"
#include "round_trip.h"

namespace {

struct ChangeCase {
  std::string name;
  ImageShape shape;
  std::string options;
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

// Each change list covers every packet of the tile at least once.
std::vector<ChangeCase> change_cases() {
  const std::vector<ChangeCase> bases = {
      // The second change covers layer 0 again.
      {"layer_again", {24, 20, 3}, "-n 3 -r 40,0 -POC T1=0,0,1,3,3,LRCP/T1=0,0,2,3,3,LRCP"},
      {"layers_nested", {24, 20, 3}, "-n 3 -r 40,20,0 -POC T1=0,0,1,3,3,RPCL/T1=0,0,2,2,3,CPRL/T1=0,0,3,3,3,LRCP"},
      {"resolutions_overlap", {24, 20, 3}, "-n 3 -r 40,20,0 -POC T1=0,0,3,2,3,RLCP/T1=1,0,3,3,3,PCRL"},
      {"resolutions_nested", {24, 20, 3}, "-n 4 -r 40,0 -POC T1=1,0,2,3,3,CPRL/T1=0,0,2,4,3,RPCL"},
      {"components_overlap", {24, 20, 3}, "-n 3 -r 40,0 -POC T1=0,0,2,3,2,CPRL/T1=0,1,2,3,3,LRCP"},
      {"components_nested", {24, 20, 3}, "-n 3 -r 40,20,0 -POC T1=0,1,2,3,2,PCRL/T1=0,0,3,3,3,RLCP"},
      {"all_letters_overlap",
       {24, 20, 3},
       "-n 3 -r 40,20,0 -POC T1=1,1,2,3,2,PCRL/T1=0,0,3,2,3,RLCP/T1=0,0,3,3,3,CPRL"},
      {"whole_tile_twice", {24, 20, 3}, "-n 3 -r 40,20,0 -POC T1=0,0,1,3,3,RPCL/T1=0,0,3,3,3,RPCL"},
      {"precincts_tiles",
       {30, 26, 3},
       "-n 3 -r 40,20,0 -c [8,8] -b 4,4 -t 16,16 -POC T2=0,0,1,3,3,PCRL/T2=0,1,3,2,3,CPRL/T2=0,0,3,3,3,RPCL"},
      {"subsampled", {13, 11, 3, 8, 0, 2, 2}, "-n 3 -r 40,0 -c [8,8] -b 4,4 -POC T1=0,0,1,3,3,CPRL/T1=0,0,2,3,3,PCRL"},
      {"sop_eph", {24, 20, 3}, "-SOP -EPH -n 3 -r 40,0 -POC T1=0,0,1,3,3,LRCP/T1=0,0,2,3,3,LRCP"},
  };
  std::vector<ChangeCase> cases;
  for (const ChangeCase &base : bases) {
    cases.push_back(base);
    for (const char *split : {"R", "L", "C"})
      cases.push_back({base.name + "_tile_parts_" + split, base.shape, base.options + " -TP " + split});
  }
  return cases;
}

class OverlappingChanges : public testing::TestWithParam<ChangeCase> {};

TEST_P(OverlappingChanges, DecodeExactly) { expect_lossless_round_trip(GetParam().shape, GetParam().options); }

INSTANTIATE_TEST_SUITE_P(Changes, OverlappingChanges, testing::ValuesIn(change_cases()),
                         [](const testing::TestParamInfo<ChangeCase> &info) { return info.param.name; });

// Two components whose subsampling factors (2 and 3) are not multiples of
// each other: their precinct grids interleave, and a tile-part window of the
// position orders must hold one line of either grid so that the tile-parts
// keep the order of the whole tile.
ImagePtr interleaved_grid_image() {
  constexpr int width = 37, height = 31;
  std::vector<tkw_image_comp_params> params(2);
  for (int c = 0; c < 2; ++c) {
    tkw_image_comp_params &p = params[static_cast<size_t>(c)];
    p.subsampling_x = c == 0 ? 2 : 3;
    p.subsampling_y = c == 0 ? 3 : 2;
    p.width = ceil_div(width, p.subsampling_x);
    p.height = ceil_div(height, p.subsampling_y);
    p.precision = p.bits_per_pixel = 8;
  }
  ImagePtr image(tkw_create_image(2, params.data(), TKW_COLOR_SPACE_GRAY));
  image->x1 = width;
  image->y1 = height;
  for (int c = 0; c < 2; ++c) {
    tkw_image_comp &comp = image->components[c];
    for (int i = 0; i < comp.width * comp.height; ++i) comp.samples[i] = (i * 37 + c * 91) % 256;
  }
  return image;
}

TEST(InterleavedPrecinctGrids, TilePartsDecodeExactly) {
  const std::string base = "-n 3 -r 40,0 -c [4,4] -b 4,4 ";
  for (const char *options :
       {"-p RPCL", "-p RPCL -TP C", "-p RPCL -TP L", "-p PCRL -TP R", "-p PCRL -TP C", "-p CPRL -TP R",
        "-POC T1=0,0,1,3,2,PCRL/T1=0,0,2,3,2,RPCL -TP C", "-POC T1=0,0,1,3,2,CPRL/T1=0,0,2,3,2,PCRL -TP R"}) {
    SCOPED_TRACE(options);
    ImagePtr original = interleaved_grid_image();
    std::vector<uint8_t> codestream = encode(original.get(), base + options);
    ASSERT_FALSE(codestream.empty());
    MessageLog log;
    ImagePtr decoded = decode(codestream, {}, &log);
    ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
    EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
  }
}

}  // namespace
