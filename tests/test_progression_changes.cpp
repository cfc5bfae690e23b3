// Progression changes whose ranges overlap or nest: every packet is written
// once, under the first change that covers it, across all tile-parts, so that
// the decoder reads the codestream back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_harness.h"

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
      {"all_letters_overlap", {24, 20, 3},
       "-n 3 -r 40,20,0 -POC T1=1,1,2,3,2,PCRL/T1=0,0,3,2,3,RLCP/T1=0,0,3,3,3,CPRL"},
      {"whole_tile_twice", {24, 20, 3}, "-n 3 -r 40,20,0 -POC T1=0,0,1,3,3,RPCL/T1=0,0,3,3,3,RPCL"},
      {"precincts_tiles", {30, 26, 3},
       "-n 3 -r 40,20,0 -c [8,8] -b 4,4 -t 16,16 -POC T2=0,0,1,3,3,PCRL/T2=0,1,3,2,3,CPRL/T2=0,0,3,3,3,RPCL"},
      {"subsampled", {13, 11, 3, 8, 0, 2, 2},
       "-n 3 -r 40,0 -c [8,8] -b 4,4 -POC T1=0,0,1,3,3,CPRL/T1=0,0,2,3,3,PCRL"},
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

TEST_P(OverlappingChanges, DecodeExactly) {
  const ChangeCase &c = GetParam();
  ImagePtr original = make_image(c.shape);
  MessageLog encode_log;
  std::vector<uint8_t> codestream = encode(original.get(), c.options, &encode_log);
  ASSERT_FALSE(codestream.empty()) << (encode_log.errors.empty() ? "" : encode_log.errors.front());
  MessageLog log;
  ImagePtr decoded = decode(codestream, {}, &log);
  ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
  EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
}

INSTANTIATE_TEST_SUITE_P(Changes, OverlappingChanges, testing::ValuesIn(change_cases()),
                         [](const testing::TestParamInfo<ChangeCase> &info) { return info.param.name; });

}  // namespace
