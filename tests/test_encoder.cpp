// The codestream encoder end to end through the public interface: marker
// structure for every coding choice, the codestream index, layer sizes
// against their budgets, clean failures, and the same bytes every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "codestream_walker.h"
#include "compress_cmdline.h"
#include "encoder_fixtures.h"
#include "j2k.h"
#include "platform/os2.h"

namespace {

const std::string data_dir = TEST_DATA_DIR;

// 97 x 61 does not divide evenly: tiles of 32 x 32 make 4 x 2 = 8 of them, with narrow ones at the
// right edge.
ImagePtr odd_photo() { return read_pnm(data_dir + "/odd-97x61.ppm"); }
// Three components of one shape, so the transform across components can apply to them.
ImagePtr rgb(int x0, int y0, int x1, int y1, comp_shape shape = {}) {
  return make_image(x0, y0, x1, y1, {shape, shape, shape});
}
// The second and third components are halved in both directions. Their planes differ in size from
// the first, so a caller must turn use_mct off or expect the encode to fail.
ImagePtr yuv420() { return make_image(0, 0, 64, 48, {{1, 1}, {2, 2}, {2, 2}}); }

// Makes one quality layer per rate. A rate is a compression ratio, so falling numbers mean growing
// layers: 20 allows a twentieth of the raw size and 10 a tenth.
void set_rates(tkw_encoder_params &p, std::vector<float> rates) {
  p.alloc_by_rate = 1;
  p.num_layers = static_cast<int>(rates.size());
  for (size_t i = 0; i < rates.size(); ++i) p.layer_rates[i] = rates[i];
}

// Sizes are square, one per entry. The flag is added with |= so that SOP or EPH markers chosen
// earlier stay on.
void set_precincts(tkw_encoder_params &p, std::vector<int> sizes) {
  p.coding_style |= TKW_CSTY_PRECINCTS;
  p.num_precinct_sizes = static_cast<int>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) p.precinct_widths[i] = p.precinct_heights[i] = sizes[i];
}

void set_tiles(tkw_encoder_params &p, int w, int h) {
  p.tiles_on = 1;
  p.tile_width = w;
  p.tile_height = h;
}

// The letter names the level at which a new tile-part starts: R for resolution, L for layer, C for
// component.
void set_tile_parts(tkw_encoder_params &p, char split) {
  p.tile_parts_on = 1;
  p.tile_part_split = split;
}

// One row of the tables below: an image, the settings to encode it with, and what the walker must
// then find in the codestream.
struct option_case {
  const char *name;
  // A function instead of an image, so the static table holds no pixels and each use gets an image
  // of its own.
  std::function<ImagePtr()> image;
  // May be null, which leaves the encoder's default parameters as they are.
  configure_fn configure;
  uint16_t main_marker;  // must be in the main header (0: nothing asked)
  uint16_t tile_marker;  // must be in every tile's first tile-part header (0: nothing asked)
  int parts_per_tile;    // TNsot of every tile (0: not checked)
};

const std::vector<option_case> &option_cases() {
  // Built once, on the first call. The tile-part counts follow from the progression: splitting
  // LRCP at R starts a part for each resolution of each layer, 3 x 6 = 18, while splitting at L
  // gives 3. RPCL has resolution outermost, so R gives just 6 per tile.
  static const std::vector<option_case> cases = {
      {"lossless default", odd_photo, nullptr, 0, 0, 1},
      {"irreversible with two rates", odd_photo, [](auto &p) { p.irreversible = 1; set_rates(p, {20, 10}); }, 0, 0, 1},
      {"tiles 32x32", odd_photo, [](auto &p) { set_tiles(p, 32, 32); }, 0, 0, 1},
      {"image and tile origins", [] { return rgb(7, 5, 67, 55); },
       [](auto &p) { set_tiles(p, 40, 24); p.tile_origin_x = 3; p.tile_origin_y = 2; }, 0, 0, 1},
      {"subsampling 2x2", [] { return rgb(1, 1, 80, 60, {2, 2}); }, nullptr, 0, 0, 1},
      {"mixed subsampling", yuv420, [](auto &p) { p.use_mct = 0; set_rates(p, {30, 10, 0}); }, 0, 0, 1},
      {"RLCP with precincts", odd_photo, [](auto &p) { p.prog_order = TKW_PROG_RLCP; set_precincts(p, {32, 16}); set_rates(p, {20, 5}); }, 0, 0, 1},
      {"RPCL with precincts", odd_photo, [](auto &p) { p.prog_order = TKW_PROG_RPCL; set_precincts(p, {32, 16}); set_rates(p, {20, 5}); }, 0, 0, 1},
      {"PCRL with precincts", odd_photo, [](auto &p) { p.prog_order = TKW_PROG_PCRL; set_precincts(p, {32, 16}); set_rates(p, {20, 5}); }, 0, 0, 1},
      {"CPRL with precincts", odd_photo, [](auto &p) { p.prog_order = TKW_PROG_CPRL; set_precincts(p, {32, 16}); set_rates(p, {20, 5}); }, 0, 0, 1},
      {"tile-parts at R in LRCP", odd_photo, [](auto &p) { set_tile_parts(p, 'R'); set_rates(p, {40, 20, 10}); }, 0, 0, 18},
      {"tile-parts at L in LRCP", odd_photo, [](auto &p) { set_tile_parts(p, 'L'); set_rates(p, {40, 20, 10}); }, 0, 0, 3},
      {"tile-parts at C in CPRL", odd_photo, [](auto &p) { p.prog_order = TKW_PROG_CPRL; set_tile_parts(p, 'C'); }, 0, 0, 3},
      {"tile-parts at R in RPCL with tiles", odd_photo, [](auto &p) { p.prog_order = TKW_PROG_RPCL; set_tiles(p, 48, 32); set_tile_parts(p, 'R'); }, 0, 0, 6},
      {"two progression changes", odd_photo,
       [](auto &p) {
         set_rates(p, {40, 20, 10});
         // The numbers are first resolution, first component, then the ends for layer, resolution
         // and component. The first change sends layer 0 of everything by component; the second
         // covers the layers up to 3 in LRCP order.
         enc_parse_progression_changes("T1=0,0,1,6,3,CPRL/T1=0,0,3,6,3,LRCP", &p);
       },
       0, J2K_MS_POC, 0},
      {"one change per tile with tile-parts", odd_photo,
       [](auto &p) {
         // 97 x 61 in tiles of 64 x 64 makes two tiles, and the changes below name both, T1 and
         // T2. That is why each tile's first header can be asked for a POC marker.
         set_tiles(p, 64, 64);
         set_rates(p, {40, 10});
         enc_parse_progression_changes("T1=0,0,2,6,3,RLCP/T2=0,0,2,6,3,CPRL", &p);
       },
       0, J2K_MS_POC, 0},
      {"SOP and EPH", odd_photo, [](auto &p) { p.coding_style |= TKW_CSTY_SOP | TKW_CSTY_EPH; set_rates(p, {30, 10}); }, 0, 0, 1},
      {"every mode switch", odd_photo, [](auto &p) { p.mode_switches = 63; set_rates(p, {20, 8}); }, 0, 0, 1},
      {"bypass and restart, irreversible", odd_photo, [](auto &p) { p.mode_switches = TKW_MODE_BYPASS | TKW_MODE_RESTART; p.irreversible = 1; }, 0, 0, 1},
      {"comment given with -C", odd_photo, [](auto &p) { EXPECT_TRUE(apply_options(p, "-C made-in-a-test")); }, J2K_MS_COM, 0, 1},
      {"region of interest", odd_photo, [](auto &p) { p.roi_component = 0; p.roi_shift = 5; }, J2K_MS_RGN, 0, 1},
      {"code-blocks 16x32 and precincts", odd_photo, [](auto &p) { p.cblk_width = 16; p.cblk_height = 32; set_precincts(p, {64, 32}); }, 0, 0, 1},
      {"one resolution", odd_photo, [](auto &p) { p.num_resolutions = 1; }, 0, 0, 1},
      {"eight resolutions on a small image", odd_photo, [](auto &p) { p.num_resolutions = 8; }, 0, 0, 1},
      {"three rates", odd_photo, [](auto &p) { set_rates(p, {40, 20, 10}); }, 0, 0, 1},
      {"a budget below the header share", odd_photo, [](auto &p) { set_rates(p, {5000, 0}); }, 0, 0, 1},
      {"PSNR targets", odd_photo,
       [](auto &p) {
         // The quality targets have no helper like set_rates, so the layer count must be set by
         // hand to match the number of targets.
         p.alloc_by_quality = 1;
         p.num_layers = 3;
         p.layer_psnr[0] = 28;
         p.layer_psnr[1] = 34;
         p.layer_psnr[2] = 40;
       },
       0, 0, 1},
      {"fixed plan", odd_photo,
       [](auto &p) {
         // The parameters keep only a pointer to the matrix, so it has to outlive this lambda;
         // hence static. It is filled afresh on each call.
         static std::vector<int32_t> matrix;
         // 2 layers x 6 resolutions x 3 bands = 36 entries.
         matrix.assign(2 * 6 * 3, 0);
         for (int r = 0; r < 6; ++r)
           for (int b = 0; b < 3; ++b) {
             // Resolution 0 has a single band, so its second and third entries are 0.
             matrix[r * 3 + b] = r == 0 && b > 0 ? 0 : 6;
             // The second layer starts after the 6 x 3 = 18 entries of the first.
             matrix[18 + r * 3 + b] = r == 0 && b > 0 ? 0 : 16;
           }
         p.alloc_fixed = 1;
         p.alloc_matrix = matrix.data();
         p.num_layers = 2;
         p.layer_rates[0] = p.layer_rates[1] = 1.0f;
       },
       0, 0, 1},
      {"12-bit signed grey", [] { return make_image(0, 0, 70, 45, {{1, 1, 12, 1}}); }, [](auto &p) { set_rates(p, {8, 0}); }, 0, 0, 1},
      {"16-bit grey irreversible", [] { return make_image(0, 0, 50, 40, {{1, 1, 16, 0}}); }, [](auto &p) { p.irreversible = 1; }, 0, 0, 1},
      {"cinema 2K", odd_photo,
       [](auto &p) { p.cinema_mode = TKW_CINEMA_2K_24; p.irreversible = 1; p.cblk_width = p.cblk_height = 32; set_rates(p, {12}); },
       J2K_MS_TLM, 0, 1},
      {"cinema 4K with progression changes", odd_photo,
       [](auto &p) {
         p.cinema_mode = TKW_CINEMA_4K_24;
         p.irreversible = 1;
         p.num_resolutions = 7;
         p.cblk_width = p.cblk_height = 32;
         p.prog_order = TKW_PROG_CPRL;
         set_rates(p, {12});
         // The first change covers resolutions 0 to 5 and the second only resolution 6, so
         // together they cover all seven.
         enc_parse_progression_changes("T1=0,0,1,6,3,CPRL/T1=6,0,1,7,3,CPRL", &p);
       },
       J2K_MS_POC, 0, 0},
  };
  return cases;
}

bool contains(const std::vector<uint16_t> &markers, uint16_t marker) {
  return std::find(markers.begin(), markers.end(), marker) != markers.end();
}

// The index agrees with the structure the walker found.
void expect_index_matches(const tkw_codestream_info &index, const walked_codestream &walked, size_t size) {
  EXPECT_EQ(index.codestream_size, static_cast<int32_t>(size));
  // The index gives the last byte of the main header, the walker the position after it.
  EXPECT_EQ(index.main_header_end + 1, static_cast<int32_t>(walked.main_header_end));
  // Counts the tile-parts met so far for each tile, so rows pair up correctly even when parts of
  // different tiles alternate in the codestream.
  std::vector<int> next(index.tw * index.th, 0);
  for (const walked_tile_part &part : walked.parts) {
    const tkw_tile_info &tile = index.tiles[part.tile];
    // Fatal, because a wrong count could make the next line read past the tile's rows.
    ASSERT_EQ(tile.nbparts, part.tnsot);
    const tkw_tile_part_info &row = tile.tile_parts[next[part.tile]++];
    EXPECT_EQ(row.start_pos, static_cast<int32_t>(part.sot_pos));
    // SOD is two bytes long, so sod_pos + 1 is its second byte, the last one of the header.
    EXPECT_EQ(row.end_header, static_cast<int32_t>(part.sod_pos + 1));
    // Psot counts from the first byte of SOT, and end_pos is the last byte itself: a part at 100
    // with Psot 50 ends at 149.
    EXPECT_EQ(row.end_pos, static_cast<int32_t>(part.sot_pos + part.psot - 1));
  }
}

// Packets are counted per tile-part, so a tile's total is the sum over its parts.
int packets_of_tile(const tkw_tile_info &tile) {
  int count = 0;
  for (int i = 0; i < tile.nbparts; ++i) count += tile.tile_parts[i].num_packs;
  return count;
}

// Encodes each row with an index, parses the bytes independently with the walker, and compares the
// two views. Each ASSERT guards later steps that would make no sense on a missing image, a failed
// encode or a broken structure.
TEST(EncoderStructure, EveryCodingChoiceGivesASoundCodestream) {
  for (const option_case &c : option_cases()) {
    SCOPED_TRACE(c.name);
    ImagePtr image = c.image();
    ASSERT_TRUE(image);
    auto encoded = encode_image(image.get(), c.configure, true);
    ASSERT_EQ(encoded->ok, 1) << (encoded->log.errors.empty() ? "" : encoded->log.errors.front());
    const walked_codestream walked = codestream_walker(encoded->bytes).walk();
    ASSERT_EQ(walked.error, "");
    ASSERT_EQ(walked.main_markers.front(), J2K_MS_SIZ);
    if (c.main_marker != 0) {
      EXPECT_TRUE(contains(walked.main_markers, c.main_marker));
    }
    for (const walked_tile_part &part : walked.parts) {
      // Only the first tile-part of a tile, TPsot 0, is asked for the marker; later parts need not
      // repeat it.
      if (c.tile_marker != 0 && part.tpsot == 0) {
        EXPECT_TRUE(contains(part.header_markers, c.tile_marker));
      }
      if (c.parts_per_tile != 0) {
        EXPECT_EQ(part.tnsot, c.parts_per_tile);
      }
    }
    // Where a TLM marker is present, its entries must name the tile-parts in codestream order with
    // their exact lengths.
    if (contains(walked.main_markers, J2K_MS_TLM)) {
      ASSERT_EQ(walked.tlm.size(), walked.parts.size());
      for (size_t i = 0; i < walked.parts.size(); ++i) {
        EXPECT_EQ(walked.tlm[i].first, walked.parts[i].tile);
        EXPECT_EQ(walked.tlm[i].second, walked.parts[i].psot);
      }
    }
    expect_index_matches(encoded->index, walked, encoded->bytes.size());
    // The second run asks for no index, so a single comparison shows both that encoding is
    // repeatable and that collecting the index does not alter the bytes.
    auto again = encode_image(image.get(), c.configure, false);
    EXPECT_EQ(again->bytes, encoded->bytes) << "the index or a second run changed the codestream";
  }
}

// The odd photo in 32x32 tiles (eight of them) with progression changes
// given as on the command line, encoded and walked.
struct tiled_changes {
  ImagePtr image = odd_photo();
  std::unique_ptr<encoding> encoded;
  walked_codestream walked;

  // Returns void because the ASSERT macros need that. A failure inside ends only this function, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE before using walked.
  void encode(const char *changes) {
    ASSERT_TRUE(image);
    encoded = encode_image(
        image.get(),
        [changes](auto &p) {
          set_tiles(p, 32, 32);
          enc_parse_progression_changes(changes, &p);
        },
        false);
    ASSERT_EQ(encoded->ok, 1) << (encoded->log.errors.empty() ? "" : encoded->log.errors.front());
    walked = codestream_walker(encoded->bytes).walk();
    ASSERT_EQ(walked.error, "");
    ASSERT_EQ(walked.tile_count(), 8);
  }
};

// A progression change given for tile 3 alone goes into that tile's header
// only, the seven tiles around it sharing the default parameters; the
// codestream decodes back to the same samples.
TEST(EncoderStructure, ChangeForOneTileGoesIntoThatTileAlone) {
  tiled_changes run;
  // Tiles are counted from 1 in the text and from 0 in the codestream, so T3 is tile 2 in the
  // check below.
  ASSERT_NO_FATAL_FAILURE(run.encode("T3=0,0,1,6,3,CPRL"));
  EXPECT_FALSE(contains(run.walked.main_markers, J2K_MS_POC));
  for (const walked_tile_part &part : run.walked.parts) {
    EXPECT_EQ(contains(part.header_markers, J2K_MS_POC), part.tile == 2) << "tile " << part.tile;
  }
  MessageLog log;
  // The settings keep the default lossless coding, so the samples must come back without any
  // difference.
  ImagePtr decoded = decode(run.encoded->bytes, {}, &log);
  ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
  EXPECT_EQ(image_difference(run.image.get(), decoded.get()), "");
}

// A change for every tile whose ends lie past the tile's layers, resolutions
// and components is written as given into every tile's header, although the
// tiles share one change table and the encoder clamps the ends it codes by.
TEST(EncoderStructure, SharedChangeIsWrittenAsGivenInEveryTile) {
  tiled_changes run;
  // T-1 stands for every tile.
  ASSERT_NO_FATAL_FAILURE(run.encode("T-1=0,0,5,7,4,CPRL"));
  // RSpoc 0, CSpoc 0, LYEpoc 5, REpoc 7, CEpoc 4, CPRL (4).
  const std::vector<uint8_t> given = {0xFF, 0x5F, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05, 0x07, 0x04, 0x04};
  const std::vector<uint8_t> &bytes = run.encoded->bytes;
  for (const walked_tile_part &part : run.walked.parts) {
    const auto header_begin = bytes.begin() + static_cast<ptrdiff_t>(part.sot_pos);
    const auto header_end = bytes.begin() + static_cast<ptrdiff_t>(part.sod_pos);
    // The search stops at SOD, so packet data that happens to hold the same bytes cannot count as
    // a match. search returns the end of the range when nothing is found.
    EXPECT_NE(std::search(header_begin, header_end, given.begin(), given.end()), header_end) << "tile " << part.tile;
  }
}

TEST(EncoderStructure, SopMarkersNumberEveryPacket) {
  ImagePtr image = odd_photo();
  auto encoded = encode_image(
      image.get(), [](auto &p) { p.coding_style |= TKW_CSTY_SOP; set_tiles(p, 64, 32); set_tile_parts(p, 'R'); set_rates(p, {20, 5}); },
      true);
  ASSERT_EQ(encoded->ok, 1);
  const walked_codestream walked = codestream_walker(encoded->bytes).walk();
  ASSERT_EQ(walked.error, "");
  std::vector<int> sops(walked.tile_count(), 0);
  // A tile's packets are spread over its tile-parts here, so their counts are added up before they
  // are compared.
  for (const walked_tile_part &part : walked.parts) sops[part.tile] += part.sop_count;
  for (int t = 0; t < walked.tile_count(); ++t) {
    EXPECT_EQ(sops[t], packets_of_tile(encoded->index.tiles[t])) << "tile " << t;
    // 2 x 3 x 6 = 36. The fixed number is needed besides the index, which could otherwise agree
    // with the markers on a wrong count.
    EXPECT_EQ(sops[t], 2 * 3 * 6) << "tile " << t;  // layers x components x resolutions, one precinct each
  }
}

TEST(EncoderIndex, OneTileWithoutCommentHasEightMarkerRows) {
  ImagePtr image = odd_photo();
  auto encoded = encode_image(image.get(), nullptr, true);
  ASSERT_EQ(encoded->ok, 1);
  const tkw_codestream_info &index = encoded->index;
  // SOC is listed twice: first as a row at position 2 with length 0, then as one at position 0
  // with length 2.
  const std::vector<uint16_t> types = {J2K_MS_SOC, J2K_MS_SOC, J2K_MS_SIZ, J2K_MS_COD,
                                       J2K_MS_QCD, J2K_MS_SOT, J2K_MS_SOD, J2K_MS_EOC};
  ASSERT_EQ(index.marker_count, static_cast<int32_t>(types.size()));
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(index.markers[i].type, types[i]) << "row " << i;
  EXPECT_EQ(index.markers[0].start_pos, 2);
  EXPECT_EQ(index.markers[0].length, 0);
  EXPECT_EQ(index.markers[1].start_pos, 0);
  EXPECT_EQ(index.markers[1].length, 2);
  // For SIZ the position is that of its length field: SOC takes bytes 0 and 1 and the SIZ code
  // bytes 2 and 3. The length is 38 plus 3 for each of the three components, 47.
  EXPECT_EQ(index.markers[2].start_pos, 4);
  EXPECT_EQ(index.markers[2].length, 38 + 3 * 3);
  // Here the position is that of the marker itself, as EOC is the last two bytes.
  EXPECT_EQ(index.markers[7].start_pos, static_cast<int32_t>(encoded->bytes.size() - 2));
  // The last packet ends directly before EOC: its final byte is size - 3.
  EXPECT_EQ(index.tiles[0].packets[packets_of_tile(index.tiles[0]) - 1].end_pos,
            static_cast<int32_t>(encoded->bytes.size() - 3));
}

TEST(EncoderIndex, ManyTilePartsGrowTheMarkerList) {
  ImagePtr image = odd_photo();
  auto encoded = encode_image(image.get(), [](auto &p) { set_tiles(p, 32, 32); set_tile_parts(p, 'R'); }, true);
  ASSERT_EQ(encoded->ok, 1);
  const int tile_parts = 8 * 6;
  // Five rows for the main header (SOC twice, SIZ, COD, QCD), an SOT and an SOD row for each of
  // the 48 tile-parts, and EOC: 102 rows.
  EXPECT_EQ(encoded->index.marker_count, 5 + 2 * tile_parts + 1);
  EXPECT_GE(encoded->index.marker_capacity, encoded->index.marker_count);
}

// Bytes from SOC to the end of layer layno, LRCP order with one precinct per resolution.
int64_t bytes_through_layer(const tkw_codestream_info &index, int layno) {
  // Only right for a codestream with one tile in LRCP order, where the packets of a layer follow
  // one another.
  const tkw_tile_info &tile = index.tiles[0];
  const int per_layer = packets_of_tile(tile) / index.num_layers;
  // With three components and six resolutions a layer has 18 packets, so layer 1 ends with packet
  // 35. end_pos is the last byte, and adding 1 turns it into a count from the start of the
  // codestream.
  return tile.packets[(layno + 1) * per_layer - 1].end_pos + 1;
}

struct rate_case {
  const char *name;
  int irreversible;
  std::vector<float> rates;
};

TEST(EncoderRates, EachLayerStaysWithinItsBudgetAndNearIt) {
  ImagePtr image = read_pnm(data_dir + "/photo-192.ppm");
  ASSERT_TRUE(image);
  // 110592 bytes, one per sample. At rate 20 the budget is 5529.6 bytes.
  const double raw_bytes = 192.0 * 192.0 * 3;
  for (const rate_case &c : std::vector<rate_case>{{"5-3", 0, {80, 40, 20, 10}}, {"9-7", 1, {64, 32, 16}}}) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_image(
        image.get(), [&](auto &p) { p.irreversible = c.irreversible; set_rates(p, c.rates); }, true);
    ASSERT_EQ(encoded->ok, 1);
    ASSERT_EQ(codestream_walker(encoded->bytes).walk().error, "");
    for (size_t l = 0; l < c.rates.size(); ++l) {
      const double budget = raw_bytes / c.rates[l];
      // Layers are cumulative: the count takes in the headers and all earlier layers, just as the
      // budget for a rate does.
      const int64_t used = bytes_through_layer(encoded->index, static_cast<int>(l));
      EXPECT_LE(used, budget) << "layer " << l;
      // The lower limit catches an allocator that keeps within its budget merely by dropping too
      // much: at rate 20 at least 4976.64 bytes must be used.
      EXPECT_GE(used, 0.9 * budget) << "layer " << l;
    }
  }
}

// The stream's buffer is sized from the samples; the headers and markers of
// many packets or tiles on a small image get room of their own.
TEST(EncoderRoom, ManyPacketsAndTilesOnSmallImagesFit) {
  // Borrows option_case, but only the image, the settings and the tile-part count are read here.
  // The two marker fields have no effect.
  const std::vector<option_case> cases = {
      {"100 layers with SOP and EPH on 8x8", [] { return make_image(0, 0, 8, 8, {{}}); },
       [](auto &p) { p.coding_style |= TKW_CSTY_SOP | TKW_CSTY_EPH; p.alloc_by_rate = 1; p.num_layers = 100; }, 0, 0, 1},
      {"SOP, EPH and small precincts", [] { return rgb(0, 0, 40, 30); },
       [](auto &p) {
         // Small precincts mean many packets, and each one carries its own SOP and EPH markers
         // whatever little data it holds.
         p.coding_style |= TKW_CSTY_SOP | TKW_CSTY_EPH;
         set_rates(p, {30, 10, 0});
         set_precincts(p, {8});
         p.cblk_width = p.cblk_height = 4;
         p.num_resolutions = 3;
       },
       0, 0, 1},
      {"64 tiles of 4x4 with tile-parts", [] { return rgb(0, 0, 32, 32); },
       [](auto &p) { set_tiles(p, 4, 4); set_tile_parts(p, 'R'); p.num_resolutions = 2; }, 0, 0, 2},
      {"256 tiles of 2x2, 20 layers", [] { return rgb(0, 0, 32, 32); },
       [](auto &p) { set_tiles(p, 2, 2); p.num_resolutions = 2; p.alloc_by_rate = 1; p.num_layers = 20; }, 0, 0, 1},
      {"one-sample code-blocks on noise", [] { return make_image(0, 0, 16, 16, {{1, 1, 16, 0}}); },
       [](auto &p) { p.cblk_width = p.cblk_height = 1; p.num_resolutions = 1; }, 0, 0, 1},
  };
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = c.image();
    auto encoded = encode_image(image.get(), c.configure, true);
    ASSERT_EQ(encoded->ok, 1) << (encoded->log.errors.empty() ? "" : encoded->log.errors.front());
    const walked_codestream walked = codestream_walker(encoded->bytes).walk();
    EXPECT_EQ(walked.error, "");
    // Unlike in the structure test, 0 does not switch this check off, so each row must give its
    // real count. The 4 x 4 tiles have two resolutions and split at R, hence 2.
    for (const walked_tile_part &part : walked.parts) EXPECT_EQ(part.tnsot, c.parts_per_tile);
  }
}

// Noise codes to more bytes than its samples, most of all in tiny blocks
// whose passes each end a segment or restart with fresh contexts: the room
// for a tile's packets follows what its blocks coded, so every pass is kept
// and the decode is exact.
TEST(EncoderRoom, BlocksCodedLargerThanTheirSamplesFit) {
  // The options are text as on the command line, since these cases go through encode and not
  // through encode_image.
  struct noise_case {
    ImageShape shape;
    const char *options;
  };
  const std::vector<noise_case> cases = {
      {{19, 13, 3}, "-t 1,1 -M 4"},
      {{19, 13, 3}, "-t 1,1 -M 6"},
      {{19, 13, 3}, "-t 1,1 -M 37"},
      {{19, 13, 3}, "-t 3,2 -M 4 -SOP -EPH"},
      {{19, 13, 1, 12}, "-t 1,1"},
      {{64, 64, 1, 12}, "-b 4,4 -M 6"},
      {{64, 64, 1, 12}, "-b 4,4 -M 38 -r 50,0"},
      {{40, 24, 1, 16}, "-b 4,4 -M 63 -n 2 -TP R -r 20,10,0"},
  };
  for (const noise_case &c : cases) {
    SCOPED_TRACE(c.options);
    ImagePtr original = make_image(c.shape);
    // Seeded again for each case, so its samples do not depend on which cases ran before it.
    std::mt19937 random(7);
    for (int k = 0; k < c.shape.numcomps; ++k) {
      tkw_image_comp &comp = original->components[k];
      // Keeps the random value within the unsigned range of the precision: 12 bits give 0 to 4095.
      // Anything larger would be refused by the encoder.
      for (int64_t i = 0; i < int64_t{comp.width} * comp.height; ++i)
        comp.samples[i] = static_cast<int32_t>(random() % (1u << c.shape.precision));
    }
    MessageLog encode_log;
    std::vector<uint8_t> codestream = encode(original.get(), c.options, &encode_log);
    ASSERT_FALSE(codestream.empty()) << (encode_log.errors.empty() ? "" : encode_log.errors.front());
    MessageLog log;
    ImagePtr decoded = decode(codestream, {}, &log);
    ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
    EXPECT_EQ(image_difference(original.get(), decoded.get()), "");
  }
}

TEST(EncoderFailure, ComponentPlaneSmallerThanTheImageIsRefused) {
  ImagePtr image = odd_photo();
  // Widens the image area by 16 without touching the component planes, which then hold too few
  // samples for it.
  image->x1 += 16;
  auto encoded = encode_image(image.get(), nullptr, true);
  EXPECT_EQ(encoded->ok, 0);
  EXPECT_FALSE(encoded->log.errors.empty());
}

TEST(EncoderFailure, SubsamplingBeyondAByteIsRefused) {
  // 256 is the first value that no longer fits into one byte.
  ImagePtr image = make_image({2, 2, 1, 8, 0, 256, 1});
  auto encoded = encode_image(image.get(), nullptr, false);
  EXPECT_EQ(encoded->ok, 0);
  EXPECT_TRUE(any_message_contains(encoded->log.errors, "subsampling outside 1 to 255"));
}

// Through the library, as the command line refuses them earlier.
TEST(EncoderFailure, FirstTileOutsideTheImageIsRefused) {
  // The image starts at x 100 and y 1, and the first tile must contain some of it. A tile 100 wide
  // from 0 ends just where the image starts and is refused; 101 is enough. Width 64 works once the
  // tile origin moves to 40, as 40 + 64 = 104. A tile origin of 101 lies past the image's start.
  struct Case {
    const char *options;
    int refused;
  } cases[] = {
      {"-t 64,128", 1}, {"-t 64,128 -T 40,0", 0}, {"-t 101,2", 0}, {"-t 100,2", 1}, {"-T 101,0", 1},
  };
  for (const Case &c : cases) {
    ImagePtr image = make_image({8, 8, 1, 8, 0, 1, 1, 100, 1});
    MessageLog log;
    const std::vector<uint8_t> bytes = encode(image.get(), c.options, &log);
    // Both checks run in either direction, so a refusal for some other reason fails the test as
    // well.
    EXPECT_EQ(bytes.empty(), c.refused == 1) << c.options;
    EXPECT_EQ(any_message_contains(log.errors, "the first tile must"), c.refused == 1) << c.options;
  }
}

// A sample outside its component's precision would need more bit-planes than
// the codestream gives the bands: such an image is refused, while samples at
// either end of the range come back exactly.
TEST(EncoderFailure, SampleOutsideItsPrecisionIsRefused) {
  // Each row puts one value into an otherwise valid image, close to or far beyond the limits: 8
  // bits hold 0 to 255 unsigned and -128 to 127 signed.
  struct Case {
    int precision, is_signed, sample;
    bool refused;
  } cases[] = {
      {1, 0, 1, false},        {1, 0, 2, true},          {1, 0, -1, true},        {8, 0, 255, false},
      {8, 0, 256, true},       {8, 1, -128, false},      {8, 1, 127, false},      {8, 1, -129, true},
      {8, 1, 128, true},       {16, 0, 65535, false},    {16, 0, 65536, true},    {16, 1, -32769, true},
      {24, 0, 1 << 24, true},  {12, 0, INT32_MAX, true},  {12, 0, INT32_MIN, true}, {12, 1, INT32_MIN, true},
      {24, 1, INT32_MIN, true}, {24, 1, -(1 << 23) - 1, true}, {24, 0, -1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.precision) + (c.is_signed ? " signed, " : " unsigned, ") + std::to_string(c.sample));
    ImagePtr image = make_image(0, 0, 12, 9, {{1, 1, c.precision, c.is_signed}});
    // Row 5, column 7 of a plane 12 wide: a sample inside the image, which a look at the first or
    // last one would miss.
    image->components[0].samples[5 * 12 + 7] = c.sample;
    MessageLog log;
    std::vector<uint8_t> bytes = encode(image.get(), "", &log);
    EXPECT_EQ(bytes.empty(), c.refused);
    EXPECT_EQ(any_message_contains(log.errors, "holds samples outside its"), c.refused);
    if (!c.refused) {
      ImagePtr decoded = decode(bytes);
      EXPECT_EQ(image_difference(image.get(), decoded.get()), "");
    }
  }
}

TEST(EncoderFailure, TransformWithUnequalComponentsIsRefused) {
  ImagePtr image = yuv420();
  // No configure function, so the component transform stays on although the three planes differ in
  // size. The mixed subsampling row of option_cases encodes the same image with the transform off.
  auto encoded = encode_image(image.get(), nullptr, false);
  EXPECT_EQ(encoded->ok, 0);
  EXPECT_FALSE(encoded->log.errors.empty());
}

// Lets a growing number of allocations succeed before one fails, so the failure moves through the
// encoder one allocation at a time, until an encode gets through untouched.
TEST(EncoderFailure, EveryFailedAllocationFailsTheEncode) {
  ImagePtr image = rgb(0, 0, 24, 20);
  // Tiles, tile-parts and two layers, so that the allocations for each of them are among those
  // made to fail.
  const configure_fn configure = [](auto &p) { set_tiles(p, 16, 16); set_tile_parts(p, 'R'); set_rates(p, {10, 0}); };
  // Made before any failure is set up, to have the right bytes for comparison.
  auto reference = encode_image(image.get(), configure, true);
  ASSERT_EQ(reference->ok, 1);
  int failures = 0;
  // The bound only keeps the loop finite; the normal way out is the break below.
  for (int successes = 0; successes < 20000; ++successes) {
    platform_fail_allocation_after(successes);
    auto encoded = encode_image(image.get(), configure, true);
    // -1 turns the forced failure off again, before the results are looked at and the encoding is
    // released.
    platform_fail_allocation_after(-1);
    if (encoded->ok == 1) {
      // An encode that reports success must have produced the complete codestream, not one
      // shortened by an allocation that failed unnoticed.
      EXPECT_EQ(encoded->bytes, reference->bytes) << "after " << successes;
      break;
    }
    ++failures;
  }
  // If the forced failure had no effect, the first encode would succeed and the loop would end
  // with a count of 0. This check makes such an empty run fail.
  EXPECT_GT(failures, 50);
}

}  // namespace
