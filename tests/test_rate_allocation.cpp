// Layer budgets, layer formation by slope and by the fixed plan, and the
// tile-part count of the codestream encoder, on small hand-made records.
#include <gtest/gtest.h>

#include <vector>

#include "j2k.h"
#include "tcd.h"
#include "tile_tables.h"

namespace {

// One row of rates in and byte budgets out, with one entry per layer in both vectors. first_tile
// is a flag, not a tile number.
struct budget_case {
  const char *name;
  int width, height, numcomps, precision;
  int tile_parts_on, tile_part_count, first_tile;
  std::vector<float> rates, expected;
};

TEST(LayerBudgets, RatesBecomeByteBudgets) {
  // The plain budget is width x height x components x precision / (8 x rate): 80000 bits at rate
  // 10 give 1000 bytes. In the first tile the last layer then loses 2. With rates 10 and 10.05 the
  // second budget falls short of the first, so it becomes 1000 + 20 - 2 = 1018. Three tile-parts
  // mean two extra, 28 bytes over two layers, so 1000 and 2000 become 986 and 1984.
  const std::vector<budget_case> cases = {
      {"single layer of the first tile loses 2 bytes", 100, 100, 1, 8, 0, 1, 1, {10}, {998}},
      {"single layer of a later tile keeps them", 100, 100, 1, 8, 0, 1, 0, {10}, {1000}},
      {"a rate of 0 stays 0", 100, 100, 1, 8, 0, 1, 1, {0}, {0}},
      {"layer 0 below 30 bytes becomes 30", 100, 100, 1, 8, 0, 1, 0, {2000, 0}, {30, 0}},
      {"a budget within 10 of the previous gets 20 more", 100, 100, 1, 8, 0, 1, 1, {10, 10.05f}, {1000, 1018}},
      {"extra tile-parts take 14 bytes each, shared", 100, 100, 1, 8, 1, 3, 1, {10, 5}, {986, 1984}},
      {"three components", 100, 100, 3, 8, 0, 1, 0, {30}, {1000}},
      {"tiles above 2^31 bits keep their budget", 40000, 40000, 3, 16, 0, 1, 0, {1}, {9.6e9f}},
  };
  for (const budget_case &c : cases) {
    SCOPED_TRACE(c.name);
    tcd_tile tile{};
    tile.x1 = c.width;
    tile.y1 = c.height;
    std::vector<tkw_image_comp> comps(c.numcomps);
    for (tkw_image_comp &comp : comps) comp = {1, 1, c.width, c.height, 0, 0, c.precision, c.precision, 0, 0, 0, nullptr};
    tkw_image image{};
    image.numcomps = c.numcomps;
    image.components = comps.data();
    j2k_coding_params cp{};
    cp.tile_parts_on = static_cast<uint8_t>(c.tile_parts_on);
    j2k_tile_coding_params tcp{};
    TileTables tables;
    tables.attach(tcp);
    tcp.num_layers = static_cast<int>(c.rates.size());
    for (size_t l = 0; l < c.rates.size(); ++l) tcp.layer_rates[l] = c.rates[l];
    // Converts in place: layer_rates goes in as compression rates and comes out as bytes, so a
    // second call on the same tcp would take bytes for rates.
    tcd_convert_layer_rates(&tile, &tcp, &image, &cp, c.tile_part_count, c.first_tile);
    for (size_t l = 0; l < c.expected.size(); ++l) EXPECT_FLOAT_EQ(tcp.layer_rates[l], c.expected[l]) << "layer " << l;
  }
}

// One tile, one component, one resolution, one band, one precinct, one code-block.
struct one_block_tile {
  // The constructor points the members below at each other and at these arrays, so an object must
  // stay where it was built: a copy would still point into the original.
  tcd_pass passes[TCD_MAX_PASSES]{};
  tcd_layer layers[TKW_MAX_LAYERS]{};
  double layer_disto[TKW_MAX_LAYERS]{};
  uint8_t data[64]{};
  tcd_cblk_enc cblk{};
  tcd_prec prec{};
  tcd_res res{};
  tcd_tilec tilec{};
  tcd_tile tile{};
  tkw_image_comp comp{};
  tkw_image image{};
  j2k_coding_params cp{};
  j2k_tile_coding_params tcp{};
  TileTables tables;
  tcd_coder tcd{};

  // Passes with these cumulative byte counts and distortion decreases.
  one_block_tile(const std::vector<int> &rates, const std::vector<double> &dists, int numbps) {
    // The loop runs over rates, so dists needs at least as many entries, and there may be no more
    // than TCD_MAX_PASSES.
    for (size_t p = 0; p < rates.size(); ++p) passes[p] = {rates[p], dists[p], 0, 0, 0.0};
    cblk.data = data;
    cblk.passes = passes;
    cblk.layers = layers;
    cblk.passes_coded = static_cast<int>(rates.size());
    cblk.numbps = numbps;
    prec.cw = prec.ch = 1;
    prec.cblks.enc = &cblk;
    res.pw = res.ph = 1;
    res.numbands = 1;
    res.bands[0].precincts = &prec;
    tilec.numresolutions = 1;
    tilec.resolutions = &res;
    tile.numcomps = 1;
    tile.comps = &tilec;
    tile.layer_disto = layer_disto;
    comp.precision = 8;
    image.numcomps = 1;
    image.components = &comp;
    tcd.tile = &tile;
    tcd.image = &image;
    tcd.cp = &cp;
    tcd.tcp = &tcp;
    tables.attach(tcp);
  }
};

TEST(LayerFormation, ThresholdTakesPassesUpToTheLastSteepEnough) {
  // Slopes 10, 5 and 1 per byte.
  struct threshold_case {
    double threshold;
    int passes;
  };
  // A slope equal to the threshold still counts: 10 takes the first pass and 5 the first two,
  // while 11 takes none.
  for (const threshold_case &c : std::vector<threshold_case>{{11, 0}, {10, 1}, {5, 2}, {0.5, 3}}) {
    SCOPED_TRACE(c.threshold);
    one_block_tile t({10, 20, 30}, {100, 150, 160}, 8);
    tcd_form_layer(&t.tcd, 0, c.threshold, 1);
    EXPECT_EQ(t.layers[0].pass_count, c.passes);
    EXPECT_EQ(t.cblk.passes_in_layers, c.passes);
    // Each pass adds 10 bytes, so two passes make a length of 20. With no pass taken the length is
    // left unchecked.
    if (c.passes > 0) {
      EXPECT_EQ(t.layers[0].len, 10 * c.passes);
    }
  }
}

TEST(LayerFormation, LaterLayerStartsAfterThePassesAlreadyTaken) {
  one_block_tile t({10, 20, 30}, {100, 150, 160}, 8);
  tcd_form_layer(&t.tcd, 0, 5, 1);
  // Layer 0 has to be formed first, as it takes two passes, 20 bytes and a decrease of 150. The
  // third pass is left for layer 1: 30 - 20 = 10 bytes starting at data + 20, and 160 - 150 = 10
  // of distortion.
  tcd_form_layer(&t.tcd, 1, 0.5, 1);
  EXPECT_EQ(t.layers[1].pass_count, 1);
  EXPECT_EQ(t.layers[1].len, 10);
  EXPECT_EQ(t.layers[1].data, t.data + 20);
  EXPECT_DOUBLE_EQ(t.layers[1].disto, 10.0);
  EXPECT_DOUBLE_EQ(t.tile.layer_disto[1], 10.0);
}

TEST(LayerFormation, FixedPlanNeverAsksMorePassesThanWereCoded) {
  one_block_tile t({5, 9, 12, 20}, {1, 2, 3, 4}, 8);
  std::vector<int32_t> matrix = {32, 0, 0, 40, 0, 0};  // 16 and then 20 bit-planes for 8-bit samples
  // cp only borrows the vector's storage, so matrix must stay alive and keep its size until the
  // layers are formed.
  t.cp.alloc_matrix = matrix.data();
  t.tcp.num_layers = 2;
  tcd_form_layers_fixed(&t.tcd);
  // The plan asks for far more than the four coded passes, so layer 0 takes them all with their 20
  // bytes and nothing remains for layer 1.
  EXPECT_EQ(t.layers[0].pass_count, 4);
  EXPECT_EQ(t.layers[0].len, 20);
  EXPECT_EQ(t.layers[1].pass_count, 0);
  EXPECT_EQ(t.cblk.passes_in_layers, 4);
}

TEST(LayerFormation, FixedPlanGivesThreePassesPerBitPlane) {
  // Eight bit-planes have 3 x 8 - 2 = 22 passes, since the first plane has a cleanup pass only.
  // The plan therefore never runs out of passes here.
  std::vector<int> rates(22);
  std::vector<double> dists(22);
  for (int p = 0; p < 22; ++p) rates[p] = dists[p] = p + 1;
  one_block_tile t(rates, dists, 8);
  std::vector<int32_t> matrix = {4, 0, 0, 8, 0, 0};  // 2 and then 4 bit-planes for 8-bit samples
  t.cp.alloc_matrix = matrix.data();
  t.tcp.num_layers = 2;
  tcd_form_layers_fixed(&t.tcd);
  EXPECT_EQ(t.layers[0].pass_count, 4);  // cleanup of the first plane, then three passes
  // The plan's bit-planes are totals up to and including the layer: four planes make 1 + 3 x 3 =
  // 10 passes, and the 4 in layer 0 leave 6.
  EXPECT_EQ(t.layers[1].pass_count, 6);
}

// The two starts cut the span from below; its ends are the same for every case. expected_split_pos
// is the index of the split letter within the order's four letters.
struct tile_part_case {
  const char *name;
  tkw_prog_order change_order;
  int tile_parts_on;
  char split;
  int layer_start, res_start;
  int expected, expected_split_pos;
};

// The tile's own order is LRCP throughout: the change's order decides.
TEST(TilePartCount, StepsOfTheChangesLettersUpToTheSplitMultiply) {
  const std::vector<tile_part_case> cases = {
      {"no tile-parts", TKW_PROG_LRCP, 0, 'R', 0, 0, 1, -1},
      {"LRCP at R: layers x resolutions", TKW_PROG_LRCP, 1, 'R', 0, 0, 3 * 5, 1},
      {"LRCP at R within a span that starts late", TKW_PROG_LRCP, 1, 'R', 1, 2, (3 - 1) * (5 - 2), 1},
      {"LRCP at L: layers", TKW_PROG_LRCP, 1, 'L', 0, 0, 3, 0},
      {"CPRL at C: components, whatever the tile's order", TKW_PROG_CPRL, 1, 'C', 0, 0, 4, 0},
      {"RPCL at C: resolutions x position windows x components", TKW_PROG_RPCL, 1, 'C', 0, 0, 5 * (3 * 2) * 4, 2},
      {"a split letter not in the order counts all four", TKW_PROG_LRCP, 1, 'X', 0, 0, 3 * 5 * 4 * 2, 3},
  };
  for (const tile_part_case &c : cases) {
    SCOPED_TRACE(c.name);
    j2k_comp_coding_params tccp{};
    j2k_tile_coding_params tcp{};
    TileTables tables;
    tables.attach(tcp);
    tcp.prog_order = TKW_PROG_LRCP;
    tcp.comp_params = &tccp;
    tkw_poc &span = tcp.pocs[0];
    span.prog_order_used = c.change_order;
    span.span_layer_start = c.layer_start;
    span.span_layer_end = 3;
    span.span_res_start = c.res_start;
    span.span_res_end = 5;
    span.span_comp_end = 4;
    // Orders without position windows count precincts by this range, which gives the factor 2 in
    // the case with split letter X. RPCL counts the windows below instead.
    span.span_prec_end = 2;
    // Windows of 16 over [0, 40) x [4, 28): 3 across, 2 down.
    span.span_x_end = 40;
    span.span_y_start = 4;
    span.span_y_end = 28;
    // The 40 columns need three steps of 16, the last one partly filled, and the 24 rows from 4 to
    // 28 need two, hence the 3 x 2 in the RPCL case.
    span.span_dx = span.span_dy = 16;
    j2k_coding_params cp{};
    cp.tcps = &tcp;
    cp.tile_parts_on = static_cast<uint8_t>(c.tile_parts_on);
    cp.tile_part_split = c.split;
    // Starting at -1 shows that the call leaves the position alone when tile-parts are off.
    cp.tile_part_split_pos = -1;
    // The call also stores the split position in cp, so it must run before the next check. No
    // iterator is passed, so windows are counted from the span's own steps.
    EXPECT_EQ(j2k_count_tile_parts(&cp, 0, 0), c.expected);
    EXPECT_EQ(cp.tile_part_split_pos, c.expected_split_pos);
  }
}

TEST(ProgressionNames, FourLettersPerOrderAndEmptyForUnknown) {
  EXPECT_STREQ(j2k_prog_order_name(TKW_PROG_LRCP), "LRCP");
  EXPECT_STREQ(j2k_prog_order_name(TKW_PROG_RLCP), "RLCP");
  EXPECT_STREQ(j2k_prog_order_name(TKW_PROG_RPCL), "RPCL");
  EXPECT_STREQ(j2k_prog_order_name(TKW_PROG_PCRL), "PCRL");
  EXPECT_STREQ(j2k_prog_order_name(TKW_PROG_CPRL), "CPRL");
  // A value outside the five orders must give an empty string, which EXPECT_STREQ tells apart from
  // a null pointer.
  EXPECT_STREQ(j2k_prog_order_name(static_cast<tkw_prog_order>(7)), "");
}

}  // namespace
