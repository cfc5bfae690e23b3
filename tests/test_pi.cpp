#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pi.h"
#include "pi_fixture.h"

namespace {

std::string packet_name(const pktiter &pi) {
  std::ostringstream out;
  out << pi.layno << pi.resno << pi.compno << pi.precno;
  return out.str();
}

std::string join(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// Every packet the decoder's iterator yields, element after element, as "lrcp" names.
std::string decode_order(TileParams &params) {
  pktiter *pi = pktiter_create_decode(params.image(), params.cp(), 0);
  EXPECT_NE(pi, nullptr);
  std::vector<std::string> names;
  for (int k = 0; pi != nullptr && k <= params.tcp()->last_poc; ++k)
    while (pktiter_next(&pi[k])) names.push_back(packet_name(pi[k]));
  pktiter_destroy(pi, params.cp(), 0);
  return join(names);
}

// The encoder's final-pass packets, one string per tile-part, every change in turn.
std::vector<std::string> encode_tile_parts(TileParams &params, char split) {
  j2k_coding_params *cp = params.cp();
  cp->tile_parts_on = split != 0;
  cp->tile_part_split = split;
  pktiter *pi = pktiter_create_encode(params.image(), cp, 0, TKW_T2_FINAL_PASS);
  EXPECT_NE(pi, nullptr);
  std::vector<std::string> parts;
  for (int k = 0; pi != nullptr && k <= params.tcp()->last_poc; ++k) {
    const tkw_poc &span = params.tcp()->pocs[k];
    const int split_pos = split_position(span.prog_order_used, split);
    const int count = tile_part_count(&pi[k], span, split);
    for (int tp = 0; tp < count; ++tp) {
      EXPECT_EQ(pktiter_init_tile_part(pi, cp, 0, k, tp, split_pos, TKW_T2_FINAL_PASS, count), 0);
      std::vector<std::string> names;
      while (pktiter_next(&pi[k])) names.push_back(packet_name(pi[k]));
      parts.push_back(join(names));
    }
  }
  pktiter_destroy(pi, cp, 0);
  return parts;
}

std::vector<std::string> words_of(const std::string &text) {
  std::istringstream words(text);
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

std::string concatenated(const std::vector<std::string> &parts) {
  std::vector<std::string> nonempty;
  for (const std::string &part : parts)
    if (!part.empty()) nonempty.push_back(part);
  return join(nonempty);
}

// Two components (the second subsampled by 2), 3 resolutions, 2 layers, 8 x 8
// tile; precinct exponents 1, 1, 2: component 0 has 1, 4 and 4 precincts,
// component 1 one per resolution. The smallest precinct step is 4.
TileSetup two_component_setup(tkw_prog_order order) {
  TileSetup setup;
  setup.order = order;
  setup.comps = {{1, 1, 3, {1, 1, 2}}, {2, 2, 3, {1, 1, 2}}};
  return setup;
}

struct OrderCase {
  tkw_prog_order order;
  const char *expected;
};

TEST(PacketIterator, VisitsEachProgressionInItsOrder) {
  const OrderCase cases[] = {
      {TKW_PROG_LRCP,
       "0000 0010 0100 0101 0102 0103 0110 0200 0201 0202 0203 0210 "
       "1000 1010 1100 1101 1102 1103 1110 1200 1201 1202 1203 1210"},
      {TKW_PROG_RLCP,
       "0000 0010 1000 1010 0100 0101 0102 0103 0110 1100 1101 1102 1103 1110 "
       "0200 0201 0202 0203 0210 1200 1201 1202 1203 1210"},
      {TKW_PROG_RPCL,
       "0000 1000 0010 1010 0100 1100 0110 1110 0101 1101 0102 1102 0103 1103 "
       "0200 1200 0210 1210 0201 1201 0202 1202 0203 1203"},
      {TKW_PROG_PCRL,
       "0000 1000 0100 1100 0200 1200 0010 1010 0110 1110 0210 1210 "
       "0101 1101 0201 1201 0102 1102 0202 1202 0103 1103 0203 1203"},
      {TKW_PROG_CPRL,
       "0000 1000 0100 1100 0200 1200 0101 1101 0201 1201 0102 1102 0202 1202 "
       "0103 1103 0203 1203 0010 1010 0110 1110 0210 1210"},
  };
  for (const OrderCase &c : cases) {
    TileParams params(two_component_setup(c.order));
    EXPECT_EQ(decode_order(params), c.expected) << j2k_prog_order_name(c.order);
    EXPECT_EQ(concatenated(encode_tile_parts(params, 0)), c.expected) << j2k_prog_order_name(c.order);
  }
}

// A tile that starts at x = 3: the first precinct of resolution 1 begins
// before the tile, so the tile's edge names it; resolution 0's first precinct
// starts on the grid at x = 4.
TEST(PacketIterator, TileEdgeStartsAPrecinctThatBeginsBeforeTheTile) {
  const OrderCase cases[] = {
      {TKW_PROG_RPCL, "0000 1000 0001 1001 0100 1100 0101 1101 0102 1102"},
      {TKW_PROG_PCRL, "0100 1100 0000 1000 0101 1101 0001 1001 0102 1102"},
  };
  for (const OrderCase &c : cases) {
    TileSetup setup;
    setup.x0 = 3;
    setup.x1 = 11;
    setup.y1 = 4;
    setup.order = c.order;
    setup.comps = {{1, 1, 2, {1, 2}}};
    TileParams params(setup);
    params.cp()->tile_width = 11;
    EXPECT_EQ(decode_order(params), c.expected) << j2k_prog_order_name(c.order);
  }
}

TEST(PacketIterator, ProgressionChangesNeverRepeatAPacket) {
  TileSetup setup = two_component_setup(TKW_PROG_LRCP);
  setup.changes = {{0, 0, 1, 2, 1, TKW_PROG_LRCP}, {0, 0, 2, 3, 2, TKW_PROG_CPRL}};
  TileParams params(setup);
  const char *expected =
      "0000 0100 0101 0102 0103 "
      "1000 1100 0200 1200 1101 0201 1201 1102 0202 1202 1103 0203 1203 0010 1010 0110 1110 0210 1210";
  EXPECT_EQ(decode_order(params), expected);
  EXPECT_EQ(concatenated(encode_tile_parts(params, 0)), expected);
}

TEST(PacketIterator, LaterChangeSendsLowerLayersThatEarlierChangesLeftOut) {
  // The first change sends layer 0 of resolutions 0 and 1 only; the second
  // ends at layer 2 and must still send layer 0 of resolution 2 first.
  TileSetup setup;
  setup.num_layers = 2;
  setup.comps = {{1, 1, 3, {}}};
  setup.changes = {{0, 0, 1, 2, 1, TKW_PROG_RLCP}, {0, 0, 2, 3, 1, TKW_PROG_LRCP}};
  TileParams params(setup);
  const char *expected = "0000 0100 0200 1000 1100 1200";
  EXPECT_EQ(decode_order(params), expected);
  EXPECT_EQ(concatenated(encode_tile_parts(params, 'R')), expected);
}

struct TilePartCase {
  tkw_prog_order order;
  char split;
  std::vector<std::string> expected;
};

TEST(PacketIterator, TilePartWindowsStepTheLettersUpToTheSplit) {
  const TilePartCase cases[] = {
      // CPRL split at C: one tile-part per component.
      {TKW_PROG_CPRL,
       'C',
       {"0000 1000 0100 1100 0200 1200 0101 1101 0201 1201 0102 1102 0202 1202 0103 1103 0203 1203",
        "0010 1010 0110 1110 0210 1210"}},
      // LRCP split at R: the layer advances only when the resolution wraps.
      {TKW_PROG_LRCP,
       'R',
       {"0000 0010", "0100 0101 0102 0103 0110", "0200 0201 0202 0203 0210", "1000 1010", "1100 1101 1102 1103 1110",
        "1200 1201 1202 1203 1210"}},
      // PCRL split at C: position windows of 4 x 4 (x inside y), each with both components.
      {TKW_PROG_PCRL,
       'C',
       {"0000 1000 0100 1100 0200 1200", "0010 1010 0110 1110 0210 1210", "0101 1101 0201 1201", "",
        "0102 1102 0202 1202", "", "0103 1103 0203 1203", ""}},
  };
  for (const TilePartCase &c : cases) {
    TileParams params(two_component_setup(c.order));
    EXPECT_EQ(encode_tile_parts(params, c.split), c.expected) << j2k_prog_order_name(c.order) << " split " << c.split;
  }
}

// Whatever the order, split letter and changes, the tile-parts together carry
// every packet once, in the order in which a decoder reads them.
TEST(PacketIterator, TilePartsTogetherFollowTheDecoderOrder) {
  std::vector<TileSetup> setups;
  for (int order = TKW_PROG_LRCP; order <= TKW_PROG_CPRL; ++order) {
    TileSetup plain = two_component_setup(static_cast<tkw_prog_order>(order));
    setups.push_back(plain);
    TileSetup offset = plain;
    offset.x0 = 3;
    offset.y0 = 1;
    offset.x1 = 13;
    offset.y1 = 11;
    offset.comps.push_back({1, 2, 2, {2, 1}});
    setups.push_back(offset);
    TileSetup changed = offset;
    changed.changes = {{0, 0, 1, 2, 3, TKW_PROG_RPCL},
                       {1, 1, 2, 3, 2, static_cast<tkw_prog_order>(order)},
                       {0, 0, 2, 3, 3, TKW_PROG_CPRL}};
    setups.push_back(changed);
  }
  for (size_t i = 0; i < setups.size(); ++i) {
    for (const char split : {'L', 'R', 'C'}) {
      TileParams params(setups[i]);
      const std::string expected = decode_order(params);
      const std::string actual = concatenated(encode_tile_parts(params, split));
      EXPECT_EQ(actual, expected) << "setup " << i << " split " << split;
      const std::vector<std::string> names = words_of(expected);
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "setup " << i;
    }
  }
}

// Components subsampled by 2 and by 3 (precincts of 16 at every resolution)
// put precinct grid lines at 0, 32, 48, 64 and 96 across a 100-wide tile,
// which the multiples of the smallest step (32) only partly are. The encoder
// counts the windows that the iterator steps through, one tile-part each.
TEST(PacketIterator, TheEncoderCountsTheWindowsThatTheIteratorStepsThrough) {
  TileSetup setup;
  setup.x1 = 100;
  setup.order = TKW_PROG_RPCL;
  setup.comps = {{2, 2, 3, {4, 4, 4}}, {3, 3, 3, {4, 4, 4}}};
  TileParams params(setup);
  j2k_coding_params *cp = params.cp();
  cp->tile_parts_on = 1;
  cp->tile_part_split = 'P';
  pktiter *pi = pktiter_create_encode(params.image(), cp, 0, TKW_T2_FINAL_PASS);
  ASSERT_NE(pi, nullptr);
  const int count = j2k_count_tile_parts(cp, 0, 0, pi);
  EXPECT_EQ(count, 3 * 5);
  EXPECT_EQ(cp->tile_part_split_pos, 1);
  EXPECT_EQ(j2k_count_tile_parts(cp, 0, 0), 3 * 4);  // no element: the multiples of 32
  std::vector<std::string> parts;
  for (int tp = 0; tp < count; ++tp) {
    EXPECT_EQ(pktiter_init_tile_part(pi, cp, 0, 0, tp, cp->tile_part_split_pos, TKW_T2_FINAL_PASS, count), 0);
    std::vector<std::string> names;
    while (pktiter_next(pi)) names.push_back(packet_name(*pi));
    parts.push_back(join(names));
  }
  pktiter_destroy(pi, cp, 0);
  EXPECT_EQ(concatenated(parts), decode_order(params));
}

// Subsampling factors 2 and 3: the second component's precincts start at
// multiples of 6 and 12, which the first component's grid of 4 misses.
TEST(PacketIterator, PositionOrdersFindEveryPrecinctOfEveryComponent) {
  TileSetup setup;
  setup.x1 = setup.y1 = 24;
  setup.num_layers = 1;
  setup.comps = {{2, 2, 2, {1, 1}}, {3, 3, 2, {1, 1}}};
  TileParams lrcp(setup);
  std::vector<std::string> all = words_of(decode_order(lrcp));
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 9u + 36 + 4 + 16);
  for (int order = TKW_PROG_RPCL; order <= TKW_PROG_CPRL; ++order) {
    setup.order = static_cast<tkw_prog_order>(order);
    TileParams params(setup);
    std::vector<std::string> names = words_of(decode_order(params));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, all) << j2k_prog_order_name(setup.order);
  }
}

TEST(PacketIterator, ChangeRangesBeyondTheTileAreCut) {
  TileSetup setup = two_component_setup(TKW_PROG_LRCP);
  setup.changes = {{0, 0, 7, 40, 9, TKW_PROG_RLCP}};
  TileParams params(setup);
  TileParams plain(two_component_setup(TKW_PROG_RLCP));
  EXPECT_EQ(decode_order(params), decode_order(plain));
  EXPECT_EQ(concatenated(encode_tile_parts(params, 'C')), decode_order(plain));
}

TEST(PacketIterator, ComponentWithFewerResolutionsHasNoPacketsThere) {
  for (int order = TKW_PROG_LRCP; order <= TKW_PROG_CPRL; ++order) {
    TileSetup setup;
    setup.num_layers = 1;
    setup.order = static_cast<tkw_prog_order>(order);
    setup.comps = {{1, 1, 3, {}}, {1, 1, 1, {}}};
    TileParams params(setup);
    const std::vector<std::string> names = words_of(decode_order(params));
    EXPECT_EQ(names.size(), 4u) << j2k_prog_order_name(setup.order);
    for (const std::string &name : names) EXPECT_TRUE(name[2] == '0' || name[1] == '0') << name;
  }
}

TEST(PacketIterator, EmptyResolutionHasNoPrecincts) {
  // A 1-sample-wide tile: resolution 0 of 3 has an empty extent in x at x0 = 1.
  TileSetup setup;
  setup.x0 = 1;
  setup.x1 = 2;
  setup.y1 = 4;
  setup.num_layers = 1;
  setup.comps = {{1, 1, 3, {}}};
  for (int order = TKW_PROG_LRCP; order <= TKW_PROG_CPRL; ++order) {
    setup.order = static_cast<tkw_prog_order>(order);
    TileParams params(setup);
    params.cp()->tile_width = 2;
    EXPECT_EQ(decode_order(params), "0200") << j2k_prog_order_name(setup.order);
  }
}

TEST(PacketIterator, TilePartSetUpEdgeCases) {
  TileParams params(two_component_setup(TKW_PROG_CPRL));
  j2k_coding_params *cp = params.cp();
  cp->tile_parts_on = 1;
  pktiter *pi = pktiter_create_encode(params.image(), cp, 0, TKW_T2_FINAL_PASS);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pktiter_init_tile_part(pi, cp, 0, 0, 0, 0, TKW_T2_FINAL_PASS, 2), 0);
  EXPECT_EQ(pi->poc.comp_start, 0);
  EXPECT_EQ(pi->poc.comp_end, 1);
  ASSERT_EQ(pktiter_init_tile_part(pi, cp, 0, 0, 1, 0, TKW_T2_FINAL_PASS, 2), 0);
  EXPECT_EQ(pi->poc.comp_start, 1);
  EXPECT_EQ(pi->poc.comp_end, 2);
  // A tile-part number at or above the count leaves the ranges as they were.
  EXPECT_EQ(pktiter_init_tile_part(pi, cp, 0, 0, 2, 0, TKW_T2_FINAL_PASS, 2), 0);
  EXPECT_EQ(pi->poc.comp_start, 1);
  EXPECT_EQ(pi->poc.comp_end, 2);
  // After its last packet an element keeps answering 0.
  while (pktiter_next(pi)) {
  }
  EXPECT_EQ(pktiter_next(pi), 0);
  // An unknown order is refused.
  params.tcp()->pocs[0].prog_order_used = TKW_PROG_UNKNOWN;
  EXPECT_EQ(pktiter_init_tile_part(pi, cp, 0, 0, 0, 0, TKW_T2_FINAL_PASS, 2), 1);
  EXPECT_EQ(pktiter_next(pi), 0);
  pktiter_destroy(pi, cp, 0);
  pktiter_destroy(nullptr, cp, 0);
}

TEST(PacketIterator, DefaultPrecinctsGiveOnePositionPerTile) {
  TileSetup setup;
  setup.x0 = 5;
  setup.y0 = 7;
  setup.x1 = 300;
  setup.y1 = 200;
  setup.num_layers = 1;
  setup.comps = {{1, 1, 4, {}}, {2, 2, 4, {}}};
  for (int order = TKW_PROG_RPCL; order <= TKW_PROG_CPRL; ++order) {
    setup.order = static_cast<tkw_prog_order>(order);
    TileParams params(setup);
    params.cp()->tile_width = 300;
    params.cp()->tile_height = 200;
    const std::vector<std::string> names = words_of(decode_order(params));
    EXPECT_EQ(names.size(), 8u) << j2k_prog_order_name(setup.order);
  }
}

TEST(PacketIterator, PositionStepsNeverOverflowOrVanish) {
  // 33 resolutions with precinct exponent 15 ask for steps far beyond 32 bits.
  TileSetup setup;
  setup.num_layers = 1;
  setup.comps = {{255, 255, 33, {}}};
  setup.x1 = setup.y1 = 2000;
  for (int order = TKW_PROG_RPCL; order <= TKW_PROG_CPRL; ++order) {
    setup.order = static_cast<tkw_prog_order>(order);
    TileParams params(setup);
    params.cp()->tile_width = params.cp()->tile_height = 2000;
    pktiter *pi = pktiter_create_encode(params.image(), params.cp(), 0, TKW_T2_FINAL_PASS);
    ASSERT_NE(pi, nullptr);
    EXPECT_GT(params.tcp()->pocs[0].span_dx, 0);
    EXPECT_GT(params.tcp()->pocs[0].span_dy, 0);
    pktiter_destroy(pi, params.cp(), 0);
    const std::vector<std::string> names = words_of(decode_order(params));
    EXPECT_EQ(names.size(), 33u) << j2k_prog_order_name(setup.order);
  }
}

}  // namespace
