#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "int_math.h"
#include "platform/os2.h"
#include "tarnwick.h"
#include "tcd.h"
#include "tgt.h"
#include "tile_tables.h"

namespace {

struct Area {
  int32_t x0, y0, x1, y1;
  bool operator==(const Area &o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

std::ostream &operator<<(std::ostream &os, const Area &a) {
  return os << "(" << a.x0 << "," << a.y0 << ")-(" << a.x1 << "," << a.y1 << ")";
}

template <typename T>
Area area_of(const T &r) {
  return {r.x0, r.y0, r.x1, r.y1};
}

struct Layout {
  Area image;
  int dx, dy;
  int tile_x, tile_y, tile_w, tile_h;
  int numres;
  int cblk_exp;
  std::vector<int> precinct_exps;  // per resolution, square; empty: not given
  int numcomps = 1;
  int precision = 8;

  Layout(Area area, int dx_ = 1, int dy_ = 1, int tx = 0, int ty = 0, int tw = 1 << 20, int th = 1 << 20,
         int resolutions = 1, int cblk = 6, std::vector<int> precincts = {})
      : image(area),
        dx(dx_),
        dy(dy_),
        tile_x(tx),
        tile_y(ty),
        tile_w(tw),
        tile_h(th),
        numres(resolutions),
        cblk_exp(cblk),
        precinct_exps(std::move(precincts)) {}
};

// An image and coding parameters for the tree builders, every tile with the same components.
struct TreeFixture {
  tkw_image image{};
  std::vector<tkw_image_comp> comps;
  j2k_coding_params cp{};
  std::vector<j2k_tile_coding_params> tcps;
  std::vector<TileTables> tile_tables;
  std::vector<j2k_comp_coding_params> tccps;
  std::vector<int32_t> tile_list;
  tcd_coder *tcd = tcd_create_coder(nullptr);

  explicit TreeFixture(const Layout &l) {
    image.x0 = l.image.x0;
    image.y0 = l.image.y0;
    image.x1 = l.image.x1;
    image.y1 = l.image.y1;
    image.numcomps = l.numcomps;
    comps.resize(l.numcomps);
    for (tkw_image_comp &c : comps) {
      c.subsampling_x = l.dx;
      c.subsampling_y = l.dy;
      c.precision = l.precision;
    }
    image.components = comps.data();
    cp.tile_origin_x = l.tile_x;
    cp.tile_origin_y = l.tile_y;
    cp.tile_width = l.tile_w;
    cp.tile_height = l.tile_h;
    cp.tw = static_cast<int32_t>(ceil_div(int64_t{l.image.x1} - l.tile_x, l.tile_w));
    cp.th = static_cast<int32_t>(ceil_div(int64_t{l.image.y1} - l.tile_y, l.tile_h));
    const int tiles = cp.tw * cp.th;
    tcps.resize(tiles);
    tile_tables.resize(tiles);
    tccps.resize(static_cast<size_t>(tiles) * l.numcomps);
    for (int t = 0; t < tiles; ++t) {
      tcps[t].num_layers = 1;
      tcps[t].comp_params = &tccps[static_cast<size_t>(t) * l.numcomps];
      tile_tables[t].attach(tcps[t]);
      tile_list.push_back(t);
    }
    for (j2k_comp_coding_params &p : tccps) {
      p.numresolutions = l.numres;
      p.cblk_width_exp = p.cblk_height_exp = l.cblk_exp;
      p.reversible = 1;
      p.guard_bits = 2;
      p.coding_style = l.precinct_exps.empty() ? 0 : 1;
      for (size_t r = 0; r < l.precinct_exps.size(); ++r) {
        p.precinct_width_exp[r] = p.precinct_height_exp[r] = l.precinct_exps[r];
      }
      for (int b = 0; b < J2K_MAX_STEPSIZES; ++b) p.stepsizes[b] = {l.precision + 1, 1024};
    }
    cp.tcps = tcps.data();
    cp.tile_list = tile_list.data();
    cp.tile_list_count = static_cast<int32_t>(tile_list.size());
  }
  // The encoder's tiles take own copies of their rate tables while coded.
  ~TreeFixture() {
    for (j2k_tile_coding_params &tcp : tcps) j2k_tile_params_release(&tcp);
    tcd_destroy_coder(tcd);
  }

  // Builds the decoder's grid and its first tile; false when either fails.
  bool build_first_tile() {
    return tcd_build_decode_grid(tcd, &image, &cp) == 1 && tcd_build_decode_tile(tcd, &image, &cp, 0, nullptr) == 1;
  }
  tcd_tile &tile(int t) { return tcd->grid->tiles[t]; }
  // Releases the encoder tile's sample buffers, as tile encoding does after a tile.
  void free_samples() {
    if (!tcd->grid->tiles || !tile(0).comps) return;
    for (int c = 0; c < tile(0).numcomps; ++c) {
      qrlmem_free(tile(0).comps[c].data);
      tile(0).comps[c].data = nullptr;
    }
  }
  tcd_res &res(int t, int r, int c = 0) { return tile(t).comps[c].resolutions[r]; }
  tcd_band &band(int t, int r, int b) { return res(t, r).bands[b]; }
};

struct PrecinctCheck {
  int resno, bandno, precno;
  Area area;
  int cw, ch;
};

// Odd image origin, two tiles, three resolutions, precincts smaller than code-blocks.
TEST(TileTree, DecoderGeometryOfHandWorkedTile) {
  TreeFixture f(Layout({3, 2, 20, 13}, 1, 1, 0, 0, 16, 16, 3, 2, {1, 2, 2}));
  ASSERT_TRUE(f.build_first_tile());
  EXPECT_EQ(area_of(f.tile(0)), (Area{3, 2, 16, 13}));
  const Area resolutions[] = {{1, 1, 4, 4}, {2, 1, 8, 7}, {3, 2, 16, 13}};
  const int precincts_across[] = {2, 2, 4};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(area_of(f.res(0, r)), resolutions[r]) << "resolution " << r;
    EXPECT_EQ(f.res(0, r).pw, precincts_across[r]);
    EXPECT_EQ(f.res(0, r).ph, precincts_across[r]);
  }
  const Area bands[][3] = {
      {{1, 1, 4, 4}}, {{1, 1, 4, 4}, {1, 0, 4, 3}, {1, 0, 4, 3}}, {{1, 1, 8, 7}, {2, 1, 8, 6}, {1, 1, 8, 6}}};
  for (int r = 0; r < 3; ++r) {
    for (int b = 0; b < f.res(0, r).numbands; ++b) {
      EXPECT_EQ(area_of(f.band(0, r, b)), bands[r][b]) << "resolution " << r << " band " << b;
      EXPECT_EQ(f.band(0, r, b).orient, r == 0 ? 0 : b + 1);
    }
  }
  const PrecinctCheck precincts[] = {
      {0, 0, 0, {1, 1, 2, 2}, 1, 1},  {0, 0, 1, {2, 1, 4, 2}, 1, 1}, {0, 0, 3, {2, 2, 4, 4}, 1, 1},
      {1, 1, 0, {1, 0, 2, 2}, 1, 1},  {1, 1, 2, {1, 2, 2, 3}, 1, 1}, {2, 0, 3, {6, 1, 8, 2}, 1, 1},
      {2, 0, 15, {6, 6, 8, 7}, 1, 1}, {2, 1, 0, {2, 1, 2, 2}, 0, 0}, {2, 1, 15, {6, 6, 8, 6}, 0, 0},
  };
  for (const PrecinctCheck &p : precincts) {
    const tcd_prec &prec = f.band(0, p.resno, p.bandno).precincts[p.precno];
    EXPECT_EQ(area_of(prec), p.area) << p.resno << "/" << p.bandno << "/" << p.precno;
    EXPECT_EQ(prec.cw, p.cw) << p.resno << "/" << p.bandno << "/" << p.precno;
    EXPECT_EQ(prec.ch, p.ch) << p.resno << "/" << p.bandno << "/" << p.precno;
    EXPECT_EQ(prec.incl_tree != nullptr, p.cw > 0);
  }
  // Code-blocks of one 2x2 precinct are limited to the precinct's size.
  const tcd_prec &prec = f.band(0, 2, 0).precincts[5];
  EXPECT_EQ(area_of(prec.cblks.dec[0]), (Area{2, 2, 4, 4}));
  EXPECT_EQ(prec.cblks.dec[0].data, nullptr);
  EXPECT_EQ(prec.incl_tree->leaves_across, 1);
  tcd_release_decode_tile(f.tcd, 0);
  EXPECT_EQ(f.tile(0).comps, nullptr);
  tcd_release_decode_grid(f.tcd);
}

// Every band of every tile has the area its definition gives from the
// tile-component's edges: ceil((x - 2^l) / 2^(l+1)) on a high-pass side,
// ceil(x / 2^(l+1)) on a low-pass side, at level l. The tiles have odd
// origins, odd sizes and sizes of one sample, over up to seven resolutions.
TEST(TileTree, BandAreasFollowTheirDefinition) {
  const auto ceil_pow2 = [](int64_t a, int n) { return static_cast<int32_t>((a + (int64_t{1} << n) - 1) >> n); };
  const Layout layouts[] = {
      Layout({3, 2, 40, 37}, 1, 1, 0, 0, 16, 16, 3, 2, {}),  Layout({5, 7, 12, 11}, 1, 1, 0, 0, 1, 1, 5, 6, {}),
      Layout({1, 0, 90, 70}, 2, 3, 0, 0, 29, 23, 6, 6, {}),  Layout({0, 0, 200, 3}, 1, 1, 0, 0, 77, 3, 7, 6, {}),
      Layout({65, 33, 130, 97}, 3, 1, 1, 2, 31, 17, 4, 3, {}),
  };
  for (const Layout &l : layouts) {
    TreeFixture f(l);
    ASSERT_EQ(tcd_build_decode_grid(f.tcd, &f.image, &f.cp), 1);
    for (int t = 0; t < f.cp.tw * f.cp.th; ++t) {
      ASSERT_EQ(tcd_build_decode_tile(f.tcd, &f.image, &f.cp, t, nullptr), 1);
      const tcd_tilec &tilec = f.tile(t).comps[0];
      for (int r = 0; r < tilec.numresolutions; ++r) {
        const int level = tilec.numresolutions - 1 - r;
        for (int b = 0; b < f.res(t, r).numbands; ++b) {
          const int orient = r == 0 ? 0 : b + 1;
          const int n = r == 0 ? level : level + 1;
          const int64_t sx = (orient & 1) ? int64_t{1} << level : 0;
          const int64_t sy = (orient & 2) ? int64_t{1} << level : 0;
          const Area expected{ceil_pow2(tilec.x0 - sx, n), ceil_pow2(tilec.y0 - sy, n), ceil_pow2(tilec.x1 - sx, n),
                              ceil_pow2(tilec.y1 - sy, n)};
          EXPECT_EQ(area_of(f.band(t, r, b)), expected) << "tile " << t << " resolution " << r << " band " << b;
          EXPECT_EQ(f.band(t, r, b).orient, orient);
        }
      }
      tcd_release_decode_tile(f.tcd, t);
    }
    tcd_release_decode_grid(f.tcd);
  }
}

TEST(TileTree, EmptyBandHasNoCodeBlocks) {
  // A one-column component at an odd x: its LH band at level 0 is empty at x = 3.
  TreeFixture f(Layout({5, 0, 6, 4}, 1, 1, 0, 0, 64, 64, 2, 6, {}));
  ASSERT_TRUE(f.build_first_tile());
  const tcd_band &lh = f.band(0, 1, 1);
  EXPECT_EQ(area_of(lh), (Area{3, 0, 3, 2}));
  ASSERT_EQ(f.res(0, 1).pw * f.res(0, 1).ph, 1);
  EXPECT_EQ(lh.precincts[0].cw * lh.precincts[0].ch, 0);
  EXPECT_EQ(lh.precincts[0].cblks.dec, nullptr);
  EXPECT_EQ(lh.precincts[0].incl_tree, nullptr);
  EXPECT_EQ(f.band(0, 1, 0).precincts[0].cw, 1) << "the HL band holds the column";
  tcd_release_decode_grid(f.tcd);
}

TEST(TileTree, EmptyResolutionHasNoPrecincts) {
  // Width 1 at x 1: the lowest of three resolutions spans x 1 to 1.
  TreeFixture f(Layout({1, 0, 2, 8}, 1, 1, 0, 0, 64, 64, 3, 6, {}));
  ASSERT_TRUE(f.build_first_tile());
  EXPECT_EQ(area_of(f.res(0, 0)), (Area{1, 0, 1, 2}));
  EXPECT_EQ(f.res(0, 0).pw, 0);
  EXPECT_EQ(f.res(0, 0).ph, 1);
  EXPECT_EQ(f.band(0, 0, 0).precincts, nullptr);
  tcd_release_decode_grid(f.tcd);
}

struct ComponentSizeCase {
  const char *name;
  Layout layout;
  std::vector<int32_t> tiles;
  int reduce;
  int width, height, x0, y0;
};

TEST(TileTree, DecodedComponentSizes) {
  const ComponentSizeCase cases[] = {
      {"odd origin", {{3, 2, 20, 13}}, {0}, 0, 17, 11, 3, 2},
      {"odd origin reduced once", {{3, 2, 20, 13}}, {0}, 1, 8, 6, 3, 2},
      {"odd origin reduced twice", {{3, 2, 20, 13}}, {0}, 2, 4, 3, 3, 2},
      {"subsampled", {{0, 0, 9, 7}, 2, 3}, {0}, 0, 5, 3, 0, 0},
      {"subsampled reduced", {{0, 0, 9, 7}, 2, 3}, {0}, 1, 3, 2, 0, 0},
      {"subsampled odd origin", {{3, 4, 9, 7}, 2, 3}, {0}, 0, 3, 1, 2, 2},
      {"only the last tiles", {{0, 0, 40, 30}, 1, 1, 0, 0, 16, 16}, {4, 5}, 0, 24, 14, 16, 16},
      {"tile grid origin", {{5, 5, 40, 30}, 1, 1, 2, 3, 16, 16}, {0}, 0, 13, 14, 5, 5},
      {"no tiles", {{5, 5, 40, 30}}, {}, 0, 0, 0, 0, 0},
      {"tile ending at the top of the grid",
       {{0, 0, INT32_MAX, 4}, 1, 1, 0, 0, 1 << 30, 1 << 30},
       {1},
       0,
       (1 << 30) - 1,
       4,
       1 << 30,
       0},
      {"top of the grid reduced", {{0, 0, INT32_MAX, 4}, 1, 1, 0, 0, 1 << 30, 1 << 30}, {1}, 5, 1 << 25, 1, 1 << 30, 0},
  };
  for (const ComponentSizeCase &c : cases) {
    TreeFixture f(c.layout);
    f.tile_list = c.tiles;
    f.cp.tile_list = f.tile_list.data();
    f.cp.tile_list_count = static_cast<int32_t>(f.tile_list.size());
    f.comps[0].reduce_factor = c.reduce;
    ASSERT_EQ(tcd_build_decode_grid(f.tcd, &f.image, &f.cp), 1) << c.name;
    EXPECT_EQ(f.comps[0].width, c.width) << c.name;
    EXPECT_EQ(f.comps[0].height, c.height) << c.name;
    EXPECT_EQ(f.comps[0].x0, c.x0) << c.name;
    EXPECT_EQ(f.comps[0].y0, c.y0) << c.name;
    tcd_release_decode_grid(f.tcd);
  }
}

TEST(TileTree, StepSizesAndBitPlanes) {
  TreeFixture f(Layout({0, 0, 32, 32}, 1, 1, 0, 0, 64, 64, 2, 6, {}));
  f.tccps[0].stepsizes[0] = {8, 0};
  f.tccps[0].stepsizes[3] = {10, 1024};
  ASSERT_TRUE(f.build_first_tile());
  EXPECT_FLOAT_EQ(f.band(0, 0, 0).stepsize, 0.5f) << "decoding halves the step";
  EXPECT_EQ(f.band(0, 0, 0).numbps, 9);
  EXPECT_FLOAT_EQ(f.band(0, 1, 2).stepsize, 0.5f * 1.5f) << "HH: 1.5 x 2^(8 + 2 - 10)";
  EXPECT_EQ(f.band(0, 1, 2).numbps, 11);
  tcd_release_decode_grid(f.tcd);

  f.tccps[0].reversible = 0;
  ASSERT_TRUE(f.build_first_tile());
  EXPECT_FLOAT_EQ(f.band(0, 1, 2).stepsize, 0.5f * 1.5f / 4) << "no gain for the irreversible filter";
  tcd_release_decode_grid(f.tcd);
}

TEST(TileTree, DefaultPrecinctsAndLargeCodeBlockGroups) {
  // Without precinct sizes a resolution has one precinct unless it crosses 32768.
  TreeFixture f(Layout({32000, 0, 33000, 100}, 1, 1, 0, 0, 1 << 20, 1 << 20, 2, 10, {}));
  ASSERT_TRUE(f.build_first_tile());
  EXPECT_EQ(f.res(0, 1).pw, 2);
  EXPECT_EQ(f.res(0, 1).ph, 1);
  EXPECT_EQ(f.res(0, 0).pw, 1) << "the low resolution spans 16000 to 16500";
  // The group exponent 14 above resolution 0 does not limit 1024-wide code-blocks.
  const tcd_prec &prec = f.band(0, 1, 0).precincts[0];
  EXPECT_EQ(prec.cw, 1) << "band x 16000 to 16384";
  EXPECT_EQ(prec.cblks.dec[0].x0, 16000);
  EXPECT_EQ(prec.cblks.dec[0].x1, 16384);
  tcd_release_decode_grid(f.tcd);
}

TEST(TileTree, ComponentWithoutResolutionsMarksTheTile) {
  TreeFixture f(Layout({0, 0, 8, 8}));
  f.tccps[0].numresolutions = 0;
  ASSERT_EQ(tcd_build_decode_grid(f.tcd, &f.image, &f.cp), 1);
  EXPECT_EQ(tcd_build_decode_tile(f.tcd, &f.image, &f.cp, 0, nullptr), 1);
  EXPECT_EQ(f.tile_list[0], -1);
  tcd_release_decode_grid(f.tcd);
}

TEST(TileTree, UnusablePrecinctSizesAreRefused) {
  TreeFixture f(Layout({0, 0, 8, 8}, 1, 1, 0, 0, 64, 64, 2, 6, {1, 0}));
  ASSERT_EQ(tcd_build_decode_grid(f.tcd, &f.image, &f.cp), 1);
  EXPECT_EQ(tcd_build_decode_tile(f.tcd, &f.image, &f.cp, 0, nullptr), 0);
  tcd_release_decode_grid(f.tcd);
}

TEST(TileTree, EncoderBuildAndRebuildForLargerTiles) {
  // The tile-grid origin cuts the first tile to one sample; later tiles need
  // many more precinct records than three times its one.
  Layout layout({63, 63, 200, 200}, 1, 1, 0, 0, 64, 64, 2, 2, {1, 1});
  TreeFixture f(layout);
  ASSERT_EQ(tcd_build_encode_tile(f.tcd, &f.image, &f.cp, 0), 1);
  EXPECT_EQ(area_of(f.tile(0)), (Area{63, 63, 64, 64}));
  EXPECT_EQ(f.band(0, 1, 0).precinct_capacity, 3);
  const tcd_cblk_enc &first = f.band(0, 1, 2).precincts[0].cblks.enc[0];
  // The coded data buffer comes from tier-1, sized to the coded bytes.
  EXPECT_EQ(first.data, nullptr);
  EXPECT_EQ(first.data_capacity, 0);
  ASSERT_NE(first.layers, nullptr);
  EXPECT_EQ(first.passes, nullptr);
  ASSERT_NE(f.tile(0).comps[0].data, nullptr);
  for (int t = 1; t < f.cp.tw * f.cp.th; ++t) {
    f.free_samples();
    ASSERT_EQ(tcd_rebuild_encode_tile(f.tcd, &f.image, &f.cp, t), 1) << "tile " << t;
  }
  // The last tile: x 128 to 192 is full, x 192 to 200 and y 192 to 200 are cut.
  EXPECT_EQ(area_of(f.tile(0)), (Area{192, 192, 200, 200}));
  f.free_samples();
  ASSERT_EQ(tcd_rebuild_encode_tile(f.tcd, &f.image, &f.cp, 5), 1);
  EXPECT_EQ(area_of(f.tile(0)), (Area{64, 64, 128, 128}));
  EXPECT_EQ(f.res(0, 1).pw, 32);
  EXPECT_GE(f.band(0, 1, 2).precinct_capacity, 32 * 32);
  const tcd_prec &prec = f.band(0, 1, 2).precincts[32 * 32 - 1];
  EXPECT_EQ(area_of(prec), (Area{63, 63, 64, 64}));
  EXPECT_EQ(area_of(prec.cblks.enc[0]), (Area{63, 63, 64, 64}));
  f.free_samples();
  tcd_release_encode_tile(f.tcd);
  EXPECT_EQ(f.tcd->grid->tiles, nullptr);
}

TEST(TileTree, FailedAllocationsLeaveNothingBehind) {
  Layout layout({3, 2, 40, 37}, 1, 1, 0, 0, 32, 32, 3, 2, {2, 2, 3});
  layout.numcomps = 2;
  for (int successes = 0;; ++successes) {
    TreeFixture f(layout);
    platform_fail_allocation_after(successes);
    const int grid = tcd_build_decode_grid(f.tcd, &f.image, &f.cp);
    const int built = grid && tcd_build_decode_tile(f.tcd, &f.image, &f.cp, 3, nullptr);
    platform_fail_allocation_after(-1);
    tcd_release_decode_grid(f.tcd);
    if (built) break;
    ASSERT_LT(successes, 10000);
  }
  for (int successes = 0;; ++successes) {
    TreeFixture f(layout);
    platform_fail_allocation_after(successes);
    int built = tcd_build_encode_tile(f.tcd, &f.image, &f.cp, 0);
    f.free_samples();
    built = built && tcd_rebuild_encode_tile(f.tcd, &f.image, &f.cp, 3);
    platform_fail_allocation_after(-1);
    f.free_samples();
    tcd_release_encode_tile(f.tcd);
    if (built) break;
    ASSERT_LT(successes, 10000);
  }
}

// What the coders read of a tile's tree, as text: every area and count,
// the bands' steps, and each code-block's fields, layer records and trees.
template <typename Cblk>
void describe_cblks(std::string &out, const tcd_prec &prec, int32_t layers) {
  const auto leaf_of = [](const tagtree *tree, int k) {
    return std::to_string(tree->nodes[k].value) + "/" + std::to_string(tree->nodes[k].known);
  };
  for (int k = 0; k < prec.cw * prec.ch; ++k) {
    const Cblk &cblk = reinterpret_cast<const Cblk *>(prec.cblks.enc)[k];
    out += "      cblk " + testing::PrintToString(area_of(cblk)) + " numbps=" + std::to_string(cblk.numbps) +
           " incl=" + leaf_of(prec.incl_tree, k) + " zbp=" + leaf_of(prec.zbp_tree, k);
    if constexpr (std::is_same_v<Cblk, tcd_cblk_enc>) {
      out += " sent=" + std::to_string(cblk.passes_sent) + " coded=" + std::to_string(cblk.passes_coded);
      for (int l = 0; l < layers; ++l)
        out += " layer=" + std::to_string(cblk.layers[l].pass_count) + "," + std::to_string(cblk.layers[l].len);
    }
    out += "\n";
  }
}

template <typename Cblk>
std::string describe_tree(const tcd_tile &tile, int32_t layers) {
  std::string out = "tile " + testing::PrintToString(area_of(tile)) + "\n";
  for (int c = 0; c < tile.numcomps; ++c) {
    const tcd_tilec &tilec = tile.comps[c];
    out += "comp " + testing::PrintToString(area_of(tilec)) + " res=" + std::to_string(tilec.numresolutions) + "\n";
    for (int r = 0; r < tilec.numresolutions; ++r) {
      const tcd_res &res = tilec.resolutions[r];
      out += " res " + testing::PrintToString(area_of(res)) + " " + std::to_string(res.pw) + "x" +
             std::to_string(res.ph) + "\n";
      for (int b = 0; b < res.numbands; ++b) {
        const tcd_band &band = res.bands[b];
        out += "  band " + testing::PrintToString(area_of(band)) + " orient=" + std::to_string(band.orient) +
               " step=" + std::to_string(band.stepsize) + " numbps=" + std::to_string(band.numbps) + "\n";
        for (int p = 0; p < res.pw * res.ph; ++p) {
          const tcd_prec &prec = band.precincts[p];
          out += "   prec " + testing::PrintToString(area_of(prec)) + " " + std::to_string(prec.cw) + "x" +
                 std::to_string(prec.ch) + "\n";
          describe_cblks<Cblk>(out, prec, layers);
        }
      }
    }
  }
  return out;
}

// Gives a code-block coded data and pass records from the memory helpers in
// place of any it kept from the last tile, as tier-1 would when they are too
// small, for a rebuild or the release to keep or give back.
void give_coded_data(tcd_cblk_enc &cblk) {
  constexpr int32_t kBytes = 8;
  if (cblk.data != nullptr) qrlmem_free(cblk.data - 2);
  qrlmem_free(cblk.passes);
  cblk.data = static_cast<uint8_t *>(qrlmem_calloc(kBytes + 2, 1)) + 2;
  cblk.data_capacity = kBytes;
  cblk.passes = static_cast<tcd_pass *>(qrlmem_calloc(1, sizeof(tcd_pass)));
  cblk.passes_capacity = 1;
}

// Leaves in an encoder tile what coding it would: coded fields, layer
// records, tag-tree values and coded data, so that a rebuild must clear
// them and release the data.
void mark_as_coded(tcd_tile &tile, int32_t layers) {
  for (int c = 0; c < tile.numcomps; ++c) {
    const tcd_tilec &tilec = tile.comps[c];
    for (int r = 0; r < tilec.numresolutions; ++r)
      for (tcd_band &band : tilec.resolutions[r].bands)
        for (int p = 0; band.precincts && p < tilec.resolutions[r].pw * tilec.resolutions[r].ph; ++p) {
          tcd_prec &prec = band.precincts[p];
          for (int k = 0; k < prec.cw * prec.ch; ++k) {
            tcd_cblk_enc &cblk = prec.cblks.enc[k];
            cblk.numbps = cblk.passes_sent = cblk.passes_coded = 9;
            for (int l = 0; l < layers; ++l) cblk.layers[l] = {3, 40, 1.5, nullptr};
            tagtree_set_value(prec.incl_tree, k, 2);
            tagtree_set_value(prec.zbp_tree, k, 5);
            give_coded_data(cblk);
          }
        }
  }
}

// Tiles built one after another on one coder, which hands its arrays and
// precinct allocations from tile to tile, get the trees that a fresh coder
// builds for each alone: on a grid whose right and bottom tiles are cut, and
// on grids of one-sample tiles (outside the image, and inside it, where a
// band's precinct is empty or not by the tile's parity); tile 4 is coded
// with its own resolutions, code-block and precinct sizes and layers, tile 6
// with its own step sizes and guard bits only, and both are visited between
// tiles without. Coded data left in the encoder's blocks, kept by rebuilds
// or not, is all given back.
struct TilesInTurnCase {
  const char *name;
  Layout layout;
  std::vector<int> order;
};

TEST(TileTree, TreesBuiltInTurnMatchTreesBuiltAlone) {
  constexpr int own_tile = 4;
  constexpr int own_steps_tile = 6;
  const TilesInTurnCase cases[] = {
      {"cut_edges", Layout({3, 2, 40, 37}, 1, 1, 0, 0, 16, 16, 3, 2, {2, 2, 3}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 4, 0, 8}},
      {"one_sample_tiles", Layout({3, 2, 9, 7}, 1, 1, 0, 0, 1, 1, 3, 2, {}), {0, 1, 2, 3, 4, 5, 6, 4, 7, 16, 17, 0}},
      {"one_sample_tiles_inside", Layout({0, 0, 5, 4}, 1, 1, 0, 0, 1, 1, 3, 2, {}),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 10, 11, 6, 15, 12, 13, 14, 19, 0, 1}},
  };
  const auto give_own_params = [](TreeFixture &f) {
    f.tcps[own_tile].num_layers = 3;
    for (int c = 0; c < 2; ++c) {
      j2k_comp_coding_params &p = f.tcps[own_tile].comp_params[c];
      p.numresolutions = 2 + c;
      p.cblk_width_exp = 1;
      p.coding_style = 1;
      for (int r = 0; r < p.numresolutions; ++r) p.precinct_width_exp[r] = p.precinct_height_exp[r] = r == 0 ? 2 : 3;
    }
    f.tcps[own_steps_tile].comp_params[0].guard_bits += 1;
    f.tcps[own_steps_tile].comp_params[1].stepsizes[2].exponent += 1;
    f.tcps[own_steps_tile].comp_params[1].stepsizes[1].mantissa = 100;
  };
  for (TilesInTurnCase c : cases) {
    c.layout.numcomps = 2;
    TreeFixture decoder(c.layout), encoder(c.layout);
    give_own_params(decoder);
    give_own_params(encoder);
    const uint64_t bytes_before = platform_bytes_in_use();
    ASSERT_EQ(tcd_build_decode_grid(decoder.tcd, &decoder.image, &decoder.cp), 1);
    bool first = true;
    for (int t : c.order) {
      SCOPED_TRACE(std::string(c.name) + ", tile " + std::to_string(t));
      ASSERT_EQ(tcd_build_decode_tile(decoder.tcd, &decoder.image, &decoder.cp, t, nullptr), 1);
      const int built = first ? tcd_build_encode_tile(encoder.tcd, &encoder.image, &encoder.cp, t)
                              : tcd_rebuild_encode_tile(encoder.tcd, &encoder.image, &encoder.cp, t);
      ASSERT_EQ(built, 1);
      first = false;
      const int32_t layers = encoder.tcps[t].num_layers;
      TreeFixture alone(c.layout);
      give_own_params(alone);
      ASSERT_TRUE(alone.build_first_tile() && tcd_build_decode_tile(alone.tcd, &alone.image, &alone.cp, t, nullptr));
      EXPECT_EQ(describe_tree<tcd_cblk_dec>(decoder.tile(t), 0), describe_tree<tcd_cblk_dec>(alone.tile(t), 0));
      tcd_release_decode_grid(alone.tcd);
      ASSERT_EQ(tcd_build_encode_tile(alone.tcd, &alone.image, &alone.cp, t), 1);
      EXPECT_EQ(describe_tree<tcd_cblk_enc>(encoder.tile(0), layers),
                describe_tree<tcd_cblk_enc>(alone.tile(0), layers));
      alone.free_samples();
      tcd_release_encode_tile(alone.tcd);
      tcd_release_decode_tile(decoder.tcd, t);
      mark_as_coded(encoder.tile(0), layers);
      encoder.free_samples();
    }
    tcd_release_decode_grid(decoder.tcd);
    tcd_release_encode_tile(encoder.tcd);
    // Every coded block's data was released, by a rebuild or with the tile
    // (the layer budgets each coded tile took for itself aside).
    for (j2k_tile_coding_params &tcp : encoder.tcps) j2k_tile_params_release(&tcp);
    EXPECT_EQ(platform_bytes_in_use(), bytes_before) << c.name;
  }
}

// A rebuild for a tile of the same shape leaves each encoder code-block the
// coded-data and pass buffers tier-1 gave it, to fill again, with every
// other field cleared.
TEST(TileTree, SameShapedTilesKeepTheBlocksCodedBuffers) {
  TreeFixture f(Layout({0, 0, 32, 16}, 1, 1, 0, 0, 16, 16, 2, 2, {}));
  ASSERT_EQ(tcd_build_encode_tile(f.tcd, &f.image, &f.cp, 0), 1);
  mark_as_coded(f.tile(0), 1);
  const tcd_cblk_enc &cblk = f.band(0, 1, 2).precincts[0].cblks.enc[3];
  const uint8_t *data = cblk.data;
  const tcd_pass *passes = cblk.passes;
  f.free_samples();
  ASSERT_EQ(tcd_rebuild_encode_tile(f.tcd, &f.image, &f.cp, 1), 1);
  EXPECT_EQ(&cblk, &f.band(0, 1, 2).precincts[0].cblks.enc[3]);
  EXPECT_EQ(cblk.data, data);
  EXPECT_EQ(cblk.passes, passes);
  EXPECT_EQ(cblk.data_capacity, 8);
  EXPECT_EQ(cblk.passes_capacity, 1);
  EXPECT_EQ(cblk.passes_coded, 0);
  EXPECT_EQ(cblk.numbps, 0);
  f.free_samples();
  tcd_release_encode_tile(f.tcd);
}

TEST(TileTree, DumpOfADecoderGrid) {
  TreeFixture f(Layout({1, 0, 3, 2}, 1, 1, 0, 0, 2, 2, 1, 6, {}));
  ASSERT_TRUE(f.build_first_tile());
  ASSERT_EQ(tcd_build_decode_tile(f.tcd, &f.image, &f.cp, 1, nullptr), 1);
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  tcd_dump_grid(out, f.tcd, f.tcd->grid);
  std::fclose(out);
  EXPECT_EQ(std::string(text),
            "image {\n"
            "  tw=2, th=1 x0=1 x1=3 y0=0 y1=2\n"
            "  tile {\n"
            "    x0=1, y0=0, x1=2, y1=2, numcomps=1\n"
            "    tilec {\n"
            "      x0=1, y0=0, x1=2, y1=2, numresolutions=1\n"
            "\n   res {\n"
            "          x0=1, y0=0, x1=2, y1=2, pw=1, ph=1, numbands=1\n"
            "        band {\n"
            "          x0=1, y0=0, x1=2, y1=2, stepsize=0.375000, numbps=10\n"
            "          prec {\n"
            "            x0=1, y0=0, x1=2, y1=2, cw=1, ch=1\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "  tile {\n"
            "    x0=2, y0=0, x1=3, y1=2, numcomps=1\n"
            "    tilec {\n"
            "      x0=2, y0=0, x1=3, y1=2, numresolutions=1\n"
            "\n   res {\n"
            "          x0=2, y0=0, x1=3, y1=2, pw=1, ph=1, numbands=1\n"
            "        band {\n"
            "          x0=2, y0=0, x1=3, y1=2, stepsize=0.375000, numbps=10\n"
            "          prec {\n"
            "            x0=2, y0=0, x1=3, y1=2, cw=1, ch=1\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  std::free(text);
  tcd_release_decode_grid(f.tcd);
}

}  // namespace
