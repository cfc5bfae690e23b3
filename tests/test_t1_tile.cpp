#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "t1.h"
#include "tarnwick.h"

namespace {

// A hand-made tile of one component, 7 x 6 samples, two resolutions, every
// band one precinct of code-blocks of 2 x 2 (so blocks are cut at the band
// edges). The in-place layout puts HL right of LL, LH below it, HH diagonal.
struct HandTile {
  tcd_tile tile{};
  tcd_tilec tilec{};
  tcd_res res[2]{};
  tcd_prec precs[4]{};
  std::vector<int32_t> cells;

  explicit HandTile(float stepsize) : cells(7 * 6) {
    tilec.x1 = 7;
    tilec.y1 = 6;
    tilec.numresolutions = 2;
    tilec.resolutions = res;
    tilec.data = cells.data();
    res[0] = {0, 0, 4, 3, 1, 1, 1, {}};
    res[1] = {0, 0, 7, 6, 1, 1, 3, {}};
    set_band(&res[0].bands[0], {0, 0, 4, 3}, 0, &precs[0], stepsize);
    set_band(&res[1].bands[0], {0, 0, 3, 3}, 1, &precs[1], stepsize);
    set_band(&res[1].bands[1], {0, 0, 4, 3}, 2, &precs[2], stepsize);
    set_band(&res[1].bands[2], {0, 0, 3, 3}, 3, &precs[3], stepsize);
    tile.numcomps = 1;
    tile.comps = &tilec;
  }
  ~HandTile() {
    for (tcd_prec &p : precs) {
      if (p.cblks.enc == nullptr) continue;
      for (int k = 0; k < p.cw * p.ch; ++k) {
        if (p.cblks.enc[k].data != nullptr) qrlmem_free(p.cblks.enc[k].data - 2);
        qrlmem_free(p.cblks.enc[k].passes);
      }
      delete[] p.cblks.enc;
    }
  }

  struct Area {
    int x0, y0, x1, y1;
  };
  void set_band(tcd_band *band, Area a, int orient, tcd_prec *prec, float stepsize) {
    band->x0 = a.x0;
    band->y0 = a.y0;
    band->x1 = a.x1;
    band->y1 = a.y1;
    band->orient = orient;
    band->precincts = prec;
    band->stepsize = stepsize;
    *prec = {a.x0, a.y0, a.x1, a.y1, (a.x1 + 1) / 2, (a.y1 + 1) / 2, {nullptr}, nullptr, nullptr, 0, 0};
    prec->cblks.enc = new tcd_cblk_enc[prec->cw * prec->ch]();
    for (int k = 0; k < prec->cw * prec->ch; ++k) {
      tcd_cblk_enc &cblk = prec->cblks.enc[k];
      cblk.x0 = 2 * (k % prec->cw);
      cblk.y0 = 2 * (k / prec->cw);
      cblk.x1 = std::min(cblk.x0 + 2, a.x1);
      cblk.y1 = std::min(cblk.y0 + 2, a.y1);
    }
  }

  // The decoder's view: every code-block with all its passes, cut into
  // segments as the packet headers do; the encoder's blocks stay untouched.
  void to_decoder(tcd_tilec *out, tcd_res *out_res, tcd_prec *out_precs, int mode, float stepsize, int extra_planes) {
    *out = tilec;
    out->resolutions = out_res;
    for (int r = 0; r < 2; ++r) {
      out_res[r] = res[r];
      for (int b = 0; b < res[r].numbands; ++b) {
        tcd_prec *src = res[r].bands[b].precincts;
        tcd_prec *dst = &out_precs[src - precs];
        *dst = *src;
        out_res[r].bands[b].precincts = dst;
        out_res[r].bands[b].stepsize = stepsize;
        dst->cblks.dec = static_cast<tcd_cblk_dec *>(qrlmem_calloc(src->cw * src->ch, sizeof(tcd_cblk_dec)));
        for (int k = 0; k < src->cw * src->ch; ++k)
          to_decoder_block(src->cblks.enc[k], &dst->cblks.dec[k], mode, extra_planes);
      }
    }
  }

  static void to_decoder_block(const tcd_cblk_enc &enc, tcd_cblk_dec *dec, int mode, int extra_planes) {
    dec->x0 = enc.x0;
    dec->y0 = enc.y0;
    dec->x1 = enc.x1;
    dec->y1 = enc.y1;
    dec->numbps = enc.numbps - extra_planes;
    if (enc.passes_coded == 0) return;
    dec->len = enc.passes[enc.passes_coded - 1].rate;
    dec->data = static_cast<uint8_t *>(qrlmem_malloc(dec->len));
    std::memcpy(dec->data, enc.data, dec->len);
    dec->segs = static_cast<tcd_seg *>(qrlmem_calloc(TCD_MAX_PASSES, sizeof(tcd_seg)));
    int begin = 0;
    while (begin < enc.passes_coded) {
      int end = begin + 1;
      if (!(mode & TKW_MODE_RESTART)) {
        while (end < enc.passes_coded && !enc.passes[end - 1].term) ++end;
      }
      tcd_seg *seg = &dec->segs[dec->seg_count++];
      seg->data = &dec->data;
      seg->data_index = begin > 0 ? enc.passes[begin - 1].rate : 0;
      seg->len = enc.passes[end - 1].rate - seg->data_index;
      seg->pass_count = end - begin;
      begin = end;
    }
  }
};

j2k_comp_coding_params comp_params(int reversible, int mode, int roi_shift) {
  j2k_comp_coding_params p{};
  p.reversible = reversible;
  p.mode_switches = mode;
  p.roi_shift = roi_shift;
  p.numresolutions = 2;
  return p;
}

// Encodes the tile, decodes it back into fresh cells and returns them.
std::vector<int32_t> round_trip(HandTile &t, j2k_comp_coding_params tccp, float decode_step, int extra_planes = 0) {
  j2k_tile_coding_params tcp{};
  tcp.comp_params = &tccp;
  EXPECT_EQ(t1_encode_tile_component(nullptr, &t.tile, &tcp, 0), 1);
  t1_sum_tile_distortion(&t.tile);
  tcd_tilec dec{};
  tcd_res dec_res[2];
  tcd_prec dec_precs[4];
  t.to_decoder(&dec, dec_res, dec_precs, tccp.mode_switches, decode_step, extra_planes);
  std::vector<int32_t> decoded(7 * 6, 0x5A5A5A5A);
  dec.data = decoded.data();
  EXPECT_EQ(t1_decode_tile_component(nullptr, &dec, &tccp), 1);
  for (const tcd_prec &p : dec_precs) EXPECT_EQ(p.cblks.dec, nullptr);
  return decoded;
}

TEST(T1Tile, ReversibleCellsComeBackInPlaceInEveryMode) {
  std::mt19937 rng(4);
  for (int mode : {0, TKW_MODE_BYPASS | TKW_MODE_RESTART, TKW_MODE_VSC | TKW_MODE_ERTERM | TKW_MODE_SEGMARK, 63}) {
    HandTile t(1.0f);
    for (int32_t &c : t.cells) c = static_cast<int32_t>(rng() % 4001) - 2000;
    t.cells[5] = 0;
    const std::vector<int32_t> original = t.cells;
    EXPECT_EQ(round_trip(t, comp_params(1, mode, 0), 1.0f), original) << "mode " << mode;
    EXPECT_GT(t.tile.disto, 0.0);
  }
}

// One band of w x h cells in code-blocks of bw x bh at one resolution,
// encoded once and decoded into cells that start `offset` cells past a
// 16-byte boundary.
struct BandTile {
  int w, h, bw, bh;
  tcd_tile tile{};
  tcd_tilec tilec{};
  tcd_res res{};
  tcd_prec prec{};
  std::vector<int32_t> cells;

  BandTile(int width, int height, int block_width, int block_height, float stepsize)
      : w(width), h(height), bw(block_width), bh(block_height), cells(static_cast<size_t>(width) * height) {
    tilec.x1 = w;
    tilec.y1 = h;
    tilec.numresolutions = 1;
    tilec.resolutions = &res;
    tilec.data = cells.data();
    res = {0, 0, w, h, 1, 1, 1, {}};
    tcd_band &band = res.bands[0];
    band.x1 = w;
    band.y1 = h;
    band.precincts = &prec;
    band.stepsize = stepsize;
    prec = {0, 0, w, h, (w + bw - 1) / bw, (h + bh - 1) / bh, {nullptr}, nullptr, nullptr, 0, 0};
    prec.cblks.enc = new tcd_cblk_enc[prec.cw * prec.ch]();
    for (int k = 0; k < prec.cw * prec.ch; ++k) {
      tcd_cblk_enc &cblk = prec.cblks.enc[k];
      cblk.x0 = bw * (k % prec.cw);
      cblk.y0 = bh * (k / prec.cw);
      cblk.x1 = std::min(cblk.x0 + bw, w);
      cblk.y1 = std::min(cblk.y0 + bh, h);
    }
    tile.numcomps = 1;
    tile.comps = &tilec;
  }
  ~BandTile() {
    for (int k = 0; k < prec.cw * prec.ch; ++k) {
      if (prec.cblks.enc[k].data != nullptr) qrlmem_free(prec.cblks.enc[k].data - 2);
      qrlmem_free(prec.cblks.enc[k].passes);
    }
    delete[] prec.cblks.enc;
  }

  void encode(j2k_comp_coding_params tccp) {
    j2k_tile_coding_params tcp{};
    tcp.comp_params = &tccp;
    EXPECT_EQ(t1_encode_tile_component(nullptr, &tile, &tcp, 0), 1);
    t1_sum_tile_distortion(&tile);
  }

  std::vector<int32_t> decode_at(int offset, j2k_comp_coding_params tccp, float stepsize) const {
    tcd_tilec dec = tilec;
    tcd_res dec_res = res;
    tcd_prec dec_prec = prec;
    dec.resolutions = &dec_res;
    dec_res.bands[0].precincts = &dec_prec;
    dec_res.bands[0].stepsize = stepsize;
    dec_prec.cblks.dec = static_cast<tcd_cblk_dec *>(qrlmem_calloc(prec.cw * prec.ch, sizeof(tcd_cblk_dec)));
    for (int k = 0; k < prec.cw * prec.ch; ++k)
      HandTile::to_decoder_block(prec.cblks.enc[k], &dec_prec.cblks.dec[k], tccp.mode_switches, 0);
    std::vector<int32_t> buffer(cells.size() + 8, 0x5A5A5A5A);
    const auto misalignment = reinterpret_cast<uintptr_t>(buffer.data()) % 16 / sizeof(int32_t);
    const size_t first = (4 - misalignment) % 4 + static_cast<size_t>(offset);
    dec.data = buffer.data() + first;
    EXPECT_EQ(t1_decode_tile_component(nullptr, &dec, &tccp), 1);
    return std::vector<int32_t>(buffer.begin() + static_cast<ptrdiff_t>(first),
                                buffer.begin() + static_cast<ptrdiff_t>(first + cells.size()));
  }
};

TEST(T1Tile, CellsStoredOnBoundariesEqualCellsStoredOneByOne) {
  // Rows of whole groups of four on a 16-byte boundary are stored four cells
  // at a time; one cell past the boundary, every row is stored cell by cell.
  struct Case {
    int w, h, bw, bh;
  };
  const Case cases[] = {{16, 8, 8, 4}, {12, 6, 4, 4}, {20, 3, 8, 2}, {14, 5, 4, 2}, {9, 4, 4, 4}};
  std::mt19937 rng(17);
  for (const Case &c : cases) {
    for (const int reversible : {1, 0}) {
      // Irreversible values past 2^24 at a small step, where a float product
      // would round differently from the double one.
      const float step = reversible ? 1.0f : 0.01f;
      const int32_t largest = reversible ? (1 << 24) - 1 : 1 << 30;
      BandTile t(c.w, c.h, c.bw, c.bh, step);
      std::uniform_int_distribution<int32_t> value(-largest, largest);
      for (int32_t &cell : t.cells) cell = value(rng);
      t.cells[0] = largest;
      t.cells[1] = -largest;
      t.cells[2] = 0;
      t.cells[3] = -1;
      const std::vector<int32_t> original = t.cells;
      t.encode(comp_params(reversible, 0, 0));
      const float decode_step = reversible ? 1.0f : step / 2;
      const std::vector<int32_t> on_boundary = t.decode_at(0, comp_params(reversible, 0, 0), decode_step);
      const std::vector<int32_t> past_it = t.decode_at(1, comp_params(reversible, 0, 0), decode_step);
      EXPECT_EQ(on_boundary, past_it) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh << ", reversible "
                                      << reversible;
      if (reversible) {
        EXPECT_EQ(on_boundary, original) << c.w << "x" << c.h;
      }
    }
  }
}

TEST(T1Tile, ReversibleCellsBeyondTheLargestMagnitudeKeepTheirSignAndTheLargest) {
  // A reversible cell is coded times 64 with its magnitude held to 2^31 - 1:
  // up to 2^25 - 1 it comes back as it was, beyond that as 2^25 - 1 with its sign.
  constexpr int32_t kLargest = (1 << 25) - 1;
  struct Case {
    int32_t cell;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {-1, -1},
      {kLargest, kLargest},
      {-kLargest, -kLargest},
      {1 << 25, kLargest},
      {-(1 << 25), -kLargest},
      {INT32_MAX, kLargest},
      {INT32_MIN, -kLargest},
  };
  for (const Case &c : cases) {
    HandTile t(1.0f);
    t.cells.assign(t.cells.size(), 0);
    t.cells[0] = c.cell;
    const std::vector<int32_t> decoded = round_trip(t, comp_params(1, 0, 0), 1.0f);
    EXPECT_EQ(decoded[0], c.expected) << c.cell;
  }
}

TEST(T1Tile, EachBandReadsItsPlaceInTheLayout) {
  // One non-zero cell per case: only the band lying there gets bit-planes.
  struct Case {
    int x, y;
    int resno, bandno;
  };
  const Case cases[] = {{1, 1, 0, 0}, {4 + 1, 1, 1, 0}, {1, 3 + 1, 1, 1}, {4 + 1, 3 + 1, 1, 2}};
  for (const Case &c : cases) {
    HandTile t(1.0f);
    t.cells.assign(t.cells.size(), 0);
    t.cells[c.y * 7 + c.x] = 100;
    j2k_comp_coding_params tccp = comp_params(1, 0, 0);
    j2k_tile_coding_params tcp{};
    tcp.comp_params = &tccp;
    ASSERT_EQ(t1_encode_tile_component(nullptr, &t.tile, &tcp, 0), 1);
    for (int r = 0; r < 2; ++r) {
      for (int b = 0; b < t.res[r].numbands; ++b) {
        const tcd_prec &prec = t.res[r].bands[b].precincts[0];
        for (int k = 0; k < prec.cw * prec.ch; ++k) {
          const bool hit = r == c.resno && b == c.bandno && k == 0;
          EXPECT_EQ(prec.cblks.enc[k].numbps, hit ? 7 : 0)
              << "cell " << c.x << "," << c.y << " res " << r << " band " << b;
        }
      }
    }
  }
}

TEST(T1Tile, IrreversibleCellsComeBackWithinOneStep) {
  // Cells carry 11 fractional bits; the decoder's step is already halved.
  const float step = 0.75f;
  HandTile t(step);
  std::mt19937 rng(8);
  for (int32_t &c : t.cells) c = static_cast<int32_t>(rng() % 400001) - 200000;
  const std::vector<int32_t> original = t.cells;
  const std::vector<int32_t> decoded = round_trip(t, comp_params(0, 0, 0), step / 2);
  for (size_t i = 0; i < decoded.size(); ++i) {
    float value;
    std::memcpy(&value, &decoded[i], sizeof value);
    EXPECT_NEAR(value, original[i] / 2048.0, step) << i;
  }
}

TEST(T1Tile, QuantisationKeepsSignAndMagnitudeIn64Bits) {
  // With step 1 the inverse is 8192: P = v x 8192, so Q = v and the coded
  // value is v shifted right by 5 with the sign kept. With step 1/64 a cell
  // of 2^30 (2^19 with its 11 fractional bits) quantises to 2^31, beyond 32
  // bits: it keeps its sign and the largest magnitude. With step 2, 4095 is
  // 2047.5 steps of 2^-11: rounded up to 2048, it codes the integer 1.
  struct Case {
    int32_t cell;
    float step;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      {2048, 1.0f, 1.5, 0},
      {-2048, 1.0f, -1.5, 0},
      {4095, 1.0f, 1.5, 0},
      {4096, 1.0f, 2.5, 0},
      {-4097, 1.0f, -2.5, 0},
      {1 << 20, 1.0f, 512.5, 0},
      {4095, 2.0f, 3.0, 0},
      {1 << 30, 1.0f / 64, 524288.0, 0.02},
      {-(1 << 30), 1.0f / 64, -524288.0, 0.02},
  };
  for (const Case &c : cases) {
    HandTile t(c.step);
    t.cells.assign(t.cells.size(), 0);
    t.cells[0] = c.cell;
    const std::vector<int32_t> decoded = round_trip(t, comp_params(0, 0, 0), c.step / 2);
    float value;
    std::memcpy(&value, &decoded[0], sizeof value);
    // Decoded at the middle of the last interval: (integer + 1/2) steps with the sign.
    EXPECT_NEAR(value, c.expected, c.tolerance) << c.cell;
  }
}

TEST(T1Tile, RegionOfInterestShiftIsUndoneAndBackgroundKept) {
  // A max-shift codestream: foreground coefficients shifted up by 5 above
  // background ones below 2^5. The decoder gets the planes without the shift.
  HandTile t(1.0f);
  const int shift = 5;
  for (size_t i = 0; i < t.cells.size(); ++i) t.cells[i] = i % 3 == 0 ? static_cast<int32_t>(i % 32) : 0;
  t.cells[1] = 1 << shift;     // foreground 1
  t.cells[2] = -(7 << shift);  // foreground -7
  t.cells[4] = 31;             // background
  std::vector<int32_t> expected = t.cells;
  expected[1] = 1;
  expected[2] = -7;
  // Every code-block holding foreground codes 5 more planes than its band's
  // count without the shift; the others decode below the shift.
  EXPECT_EQ(round_trip(t, comp_params(1, 0, shift), 1.0f, shift), expected);
}

}  // namespace

namespace {

std::vector<std::vector<uint8_t>> coded_bytes(const HandTile &t) {
  std::vector<std::vector<uint8_t>> blocks;
  for (const tcd_prec &p : t.precs) {
    for (int k = 0; k < p.cw * p.ch; ++k) {
      const tcd_cblk_enc &cblk = p.cblks.enc[k];
      const int32_t len = cblk.passes_coded > 0 ? cblk.passes[cblk.passes_coded - 1].rate : 0;
      blocks.emplace_back(cblk.data, cblk.data + len);
    }
  }
  return blocks;
}

// Gives each component of `together` the cells of the same component of
// `alone` when asked, records the order asked in, and whether the blocks of
// the component `ahead` before were coded by then; it fails at component
// fail_at.
struct RecordingMaker final : t1_cell_maker {
  HandTile *together;
  HandTile *alone;
  int ahead, fail_at;
  std::vector<int> asked;
  std::vector<bool> earlier_coded;

  RecordingMaker(HandTile *together_tiles, HandTile *alone_tiles, int components_ahead, int failing)
      : together(together_tiles), alone(alone_tiles), ahead(components_ahead), fail_at(failing) {}
  bool make_cells(int compno) override {
    asked.push_back(compno);
    if (compno >= ahead)
      earlier_coded.push_back(coded_bytes(together[compno - ahead]) == coded_bytes(alone[compno - ahead]));
    if (compno == fail_at) return false;
    together[compno].cells = alone[compno].cells;
    together[compno].tile.comps[0].data = together[compno].cells.data();
    return true;
  }
};

}  // namespace

// Components coded one after another, one or two at once, give what coding
// each component alone gives; each component's cells are asked for in order,
// once the blocks of the component `ahead` before it are coded; a component
// whose cells cannot be made fails the run and no later one is asked for.
TEST(T1Tile, ComponentsCodedInTurnCodeAsEachAlone) {
  struct Case {
    int ahead, fail_at;
    int outcome;
    std::vector<int> asked;
  };
  const Case cases[] = {{1, -1, 1, {0, 1, 2}}, {2, -1, 1, {0, 1, 2}}, {2, 1, 0, {0, 1}}, {1, 0, 0, {0}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "ahead " << k.ahead << ", failing at " << k.fail_at);
    std::mt19937 rng(11);
    HandTile together[3] = {HandTile(1.0f), HandTile(1.0f), HandTile(1.0f)};
    HandTile alone[3] = {HandTile(1.0f), HandTile(1.0f), HandTile(1.0f)};
    j2k_comp_coding_params params[3];
    for (int c = 0; c < 3; ++c) {
      for (int32_t &cell : alone[c].cells) cell = static_cast<int32_t>(rng() % 2001) - 1000;
      if (c == 1) alone[c].cells.assign(alone[c].cells.size(), 0);  // a component with nothing to code
      params[c] = comp_params(1, c == 2 ? TKW_MODE_BYPASS : 0, 0);
      j2k_tile_coding_params one{};
      one.comp_params = &params[c];
      ASSERT_EQ(t1_encode_tile_component(nullptr, &alone[c].tile, &one, 0), 1);
    }
    // One tile of the three hand-made components, each with no cells until asked.
    tcd_tilec comps[3] = {together[0].tilec, together[1].tilec, together[2].tilec};
    for (int c = 0; c < 3; ++c) {
      comps[c].data = nullptr;
      together[c].tile.comps = &comps[c];
    }
    tcd_tile tile{};
    tile.numcomps = 3;
    tile.comps = comps;
    j2k_tile_coding_params tcp{};
    tcp.comp_params = params;
    RecordingMaker maker(together, alone, k.ahead, k.fail_at);
    ASSERT_EQ(t1_encode_tile(nullptr, &tile, &tcp, k.ahead, maker), k.outcome);
    EXPECT_EQ(maker.asked, k.asked);
    for (bool coded : maker.earlier_coded) EXPECT_TRUE(coded);
    if (k.outcome != 1) continue;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(coded_bytes(together[c]), coded_bytes(alone[c])) << "component " << c;
  }
}

namespace {

// Releases what decoding left of the decoder's blocks (all of it when a
// failure stopped the run).
void release_decoder_blocks(tcd_prec *precs, int count) {
  for (int p = 0; p < count; ++p) {
    if (precs[p].cblks.dec == nullptr) continue;
    for (int k = 0; k < precs[p].cw * precs[p].ch; ++k) {
      qrlmem_free(precs[p].cblks.dec[k].data);
      qrlmem_free(precs[p].cblks.dec[k].segs);
    }
    qrlmem_free(precs[p].cblks.dec);
    precs[p].cblks.dec = nullptr;
  }
}

}  // namespace

// The first components of a tile decoded in one run come back in place, each
// in its own mode, and release their blocks; a component whose bit-planes
// cannot be held fails the run with that outcome, unless it lies beyond the
// components asked for.
TEST(T1Tile, ComponentsDecodedInOneRunComeBackInPlace) {
  struct Case {
    const char *name;
    int count;
    int out_of_reach;  // a component whose blocks have more bit-planes than the decoder can hold, or -1
    int outcome;
  };
  const Case cases[] = {{"all three", 3, -1, 1},
                        {"middle one out of reach", 3, 1, T1_PLANES_BEYOND_REACH},
                        {"the first only, the second out of reach", 1, 1, 1}};
  const int modes[3] = {0, TKW_MODE_BYPASS | TKW_MODE_RESTART, TKW_MODE_VSC | TKW_MODE_SEGMARK};
  for (const Case &k : cases) {
    std::mt19937 rng(12);
    HandTile coded[3] = {HandTile(1.0f), HandTile(1.0f), HandTile(1.0f)};
    tcd_tilec dec[3];
    tcd_res dec_res[3][2];
    tcd_prec dec_precs[3][4];
    j2k_comp_coding_params params[3];
    std::vector<int32_t> original[3], decoded[3];
    for (int c = 0; c < 3; ++c) {
      for (int32_t &cell : coded[c].cells) cell = static_cast<int32_t>(rng() % 2001) - 1000;
      original[c] = coded[c].cells;
      params[c] = comp_params(1, modes[c], 0);
      j2k_tile_coding_params one{};
      one.comp_params = &params[c];
      ASSERT_EQ(t1_encode_tile_component(nullptr, &coded[c].tile, &one, 0), 1);
      // Thirty bit-planes more than coded, and a shift, are more than a sample holds.
      const bool beyond = c == k.out_of_reach;
      coded[c].to_decoder(&dec[c], dec_res[c], dec_precs[c], modes[c], 1.0f, beyond ? -30 : 0);
      decoded[c].assign(original[c].size(), 0);
      dec[c].data = decoded[c].data();
      if (beyond) params[c].roi_shift = 1;
    }
    tcd_tile tile{};
    tile.numcomps = 3;
    tile.comps = dec;
    j2k_tile_coding_params tcp{};
    tcp.comp_params = params;
    EXPECT_EQ(t1_decode_tile(nullptr, &tile, &tcp, k.count), k.outcome) << k.name;
    for (int c = 0; k.outcome == 1 && c < k.count; ++c) {
      EXPECT_EQ(decoded[c], original[c]) << k.name << ", component " << c;
      for (const tcd_prec &p : dec_precs[c]) EXPECT_EQ(p.cblks.dec, nullptr) << k.name << ", component " << c;
    }
    for (auto &precs : dec_precs) release_decoder_blocks(precs, 4);
  }
}
