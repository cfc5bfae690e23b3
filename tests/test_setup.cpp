/*
 * Runs the encoder and decoder setup through the public calls and checks the coding parameters
 * they leave in codec->j2k->cp. The encoder tests share a fixture: a test edits params, calls
 * setup() to make an image and run the setup, then reads cp and its per-tile records. A test that
 * runs the setup a second time reads codec->j2k->cp afresh instead of relying on the earlier
 * pointer. The decoder tests manage their own codec, and the last one fills the coder by hand to
 * exercise its destruction.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "j2k.h"
#include "tarnwick.h"
#include "test_support.h"

namespace {

// A compressor, default parameters and an image; setup() runs the encoder setup.
struct EncoderSetup : testing::Test {
  tkw_codec *codec = tkw_create_compressor(TKW_CODEC_J2K);
  tkw_encoder_params params{};
  // Owned by the fixture. setup() overwrites the pointer without freeing the old image, so a test
  // that calls it in a loop destroys the image first.
  tkw_image *image = nullptr;
  MessageLog log;

  void SetUp() override {
    tkw_set_default_encoder_parameters(&params);
    log.attach(codec);
  }
  void TearDown() override {
    tkw_destroy_compressor(codec);
    tkw_destroy_image(image);
  }
  // Returns the parameters the codec owns, or null when the setup refused its input; callers check
  // this before they look inside.
  j2k_coding_params *setup(int width = 100, int height = 100, int numcomps = 1) {
    image = make_test_image(numcomps, width, height, 8);
    tkw_setup_encoder(codec, &params, image);
    return codec->j2k->cp;
  }
  // Reads through the codec's current cp, so it follows a repeated setup, but it must not be
  // called after a refused one, which leaves cp null.
  const j2k_comp_coding_params &component(int tile = 0, int c = 0) { return codec->j2k->cp->tcps[tile].comp_params[c]; }
};

}  // namespace

// With tiling off the tile runs from the tile origin to the image edge: 100 - 3 = 97 columns, and
// 80 rows because the vertical origin keeps its default.
TEST_F(EncoderSetup, WithoutTilesOneTileCoversTheImage) {
  params.tile_origin_x = 3;
  const j2k_coding_params *cp = setup(100, 80);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->tw, 1);
  EXPECT_EQ(cp->th, 1);
  EXPECT_EQ(cp->tile_width, 97);
  EXPECT_EQ(cp->tile_height, 80);
  EXPECT_EQ(cp->image_bits, 100 * 80 * 8);
}

// The grid counts round up, so a partial tile at the edge counts as a tile: 100 over 64 gives 2,
// 129 over 64 gives 3, while 128 over 64 stays at exactly 2.
TEST_F(EncoderSetup, TileGrid) {
  struct Case {
    int width, height, tile_width, tile_height, tw, th;
  };
  for (const Case c : {Case{100, 100, 64, 64, 2, 2}, Case{128, 100, 64, 50, 2, 2}, Case{129, 10, 64, 64, 3, 1}}) {
    params.tiles_on = 1;
    params.tile_width = c.tile_width;
    params.tile_height = c.tile_height;
    // Null on the first pass, the previous case's image after that.
    tkw_destroy_image(image);
    const j2k_coding_params *cp = setup(c.width, c.height);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->tw, c.tw) << c.width;
    EXPECT_EQ(cp->th, c.th) << c.height;
    // Looks at the last tile of the grid, so the records must reach tw * th entries and be filled
    // to the end; 6 is the default number of resolutions.
    EXPECT_EQ(cp->tcps[c.tw * c.th - 1].comp_params[0].numresolutions, 6);
  }
}

// In order, the cases are a tile size of zero, a tile origin on the right edge of the 300-wide
// image (nothing left to cover), 300 x 300 = 90000 tiles where the format's 16-bit tile numbering
// allows 65535, no resolutions, and 34 resolutions where the format stops at 33.
TEST_F(EncoderSetup, ImpossibleGridsAndResolutionCountsAreRefused) {
  struct Case {
    int tiles_on, tile_width, tile_origin_x, num_resolutions;
  };
  for (const Case c : {Case{1, 0, 0, 6}, Case{0, 0, 300, 6}, Case{1, 1, 0, 6}, Case{0, 0, 0, 0}, Case{0, 0, 0, 34}}) {
    params.tiles_on = c.tiles_on;
    params.tile_width = params.tile_height = c.tile_width;
    params.tile_origin_x = c.tile_origin_x;
    params.num_resolutions = c.num_resolutions;
    tkw_destroy_image(image);
    // Made here instead of through setup(), whose default size would not fit these cases.
    image = make_test_image(1, 300, 300, 8);
    tkw_setup_encoder(codec, &params, image);
    EXPECT_EQ(codec->j2k->cp, nullptr) << c.tile_width << " " << c.tile_origin_x << " " << c.num_resolutions;
    // A null buffer with length 0 asks for a write stream, which cannot be opened while the codec
    // has no coding parameters.
    EXPECT_EQ(tkw_open_stream(codec, nullptr, 0), nullptr);
  }
  // The log gathers over the whole loop, so this is one error per case.
  EXPECT_EQ(log.errors.size(), 5u);
}

// Exponents are the base-2 logarithm rounded down: 48 lies between 32 and 64 and gives 5, and 4
// gives 2. The remaining checks pin the defaults of a reversible encode.
TEST_F(EncoderSetup, CodeBlockExponents) {
  params.cblk_width = 48;
  params.cblk_height = 4;
  ASSERT_NE(setup(), nullptr);
  EXPECT_EQ(component().cblk_width_exp, 5);
  EXPECT_EQ(component().cblk_height_exp, 2);
  EXPECT_EQ(component().guard_bits, 2);
  EXPECT_EQ(component().reversible, 1);
  EXPECT_EQ(component().quant_style, J2K_QUANT_NONE);
}

// Sizes are given from the highest resolution downwards, the reverse of the order in which the
// exponents are stored. Once they run out, the last size is halved for each lower resolution:
// widths 256, 128, 64 continue as 32, 16, 8. A size of 0 gets exponent 1, as the height at
// resolution 4 shows, and the halving goes on from the last given height, 32.
TEST_F(EncoderSetup, PrecinctExponentsFromGivenSizes) {
  params.coding_style = TKW_CSTY_PRECINCTS;
  params.num_precinct_sizes = 3;
  const int widths[] = {256, 128, 64}, heights[] = {128, 0, 32};
  std::memcpy(params.precinct_widths, widths, sizeof(widths));
  std::memcpy(params.precinct_heights, heights, sizeof(heights));
  ASSERT_NE(setup(), nullptr);
  const int expected_widths[] = {3, 4, 5, 6, 7, 8};  // resolution 0 first
  const int expected_heights[] = {2, 3, 4, 5, 1, 7};
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(component().precinct_width_exp[r], expected_widths[r]) << "resolution " << r;
    EXPECT_EQ(component().precinct_height_exp[r], expected_heights[r]) << "resolution " << r;
  }
  EXPECT_EQ(component().coding_style, 1);
}

// Above resolution 0 the format divides a precinct among subbands of half its size, so exponent 0
// is not allowed there. The halving must therefore stop at exponent 1 instead of following the
// size down.
TEST_F(EncoderSetup, PrecinctsHalvedBelowTwoKeepExponentOneAboveTheLowestResolution) {
  params.coding_style = TKW_CSTY_PRECINCTS;
  params.num_precinct_sizes = 2;
  params.precinct_widths[0] = params.precinct_heights[0] = 16;
  params.precinct_widths[1] = params.precinct_heights[1] = 8;
  ASSERT_NE(setup(), nullptr);
  // 16, 8, then 4, 2, 1, 0: size 1 at resolution 1 still gets exponent 1.
  const int expected[] = {1, 1, 1, 2, 3, 4};
  for (int r = 0; r < 6; ++r) EXPECT_EQ(component().precinct_width_exp[r], expected[r]) << "resolution " << r;
}

// Without given sizes each exponent is 15, the largest the format can hold, a precinct of 32768.
// Cinema mode replaces this with 128 at resolution 0 and 256 above it.
TEST_F(EncoderSetup, PrecinctExponentsWithoutSizesAndInCinemaMode) {
  ASSERT_NE(setup(), nullptr);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(component().precinct_width_exp[r], 15);
  params.cinema_mode = TKW_CINEMA_2K_24;
  // Calls the encoder setup directly to reuse the image; setup() would replace the pointer and
  // leak the first one.
  tkw_setup_encoder(codec, &params, image);
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(component().precinct_width_exp[r], r == 0 ? 7 : 8);
    EXPECT_EQ(component().precinct_height_exp[r], r == 0 ? 7 : 8);
  }
}

// The tile number in a change counts from 1, so 2 means cp->tcps[1] and 4 means cp->tcps[3], while
// -1 addresses every tile. Each tile collects its changes in the order they were given.
TEST_F(EncoderSetup, ProgressionChangesGoToTheirTiles) {
  params.tiles_on = 1;
  params.tile_width = params.tile_height = 64;
  params.num_pocs = 3;
  params.pocs[0] = tkw_poc{};
  params.pocs[0].tile = 2;
  params.pocs[0].res_end = 3;
  params.pocs[0].prog_order = TKW_PROG_RPCL;
  params.pocs[1] = tkw_poc{};
  params.pocs[1].tile = -1;
  params.pocs[1].layer_end = 5;
  params.pocs[2] = tkw_poc{};
  params.pocs[2].tile = 4;
  params.pocs[2].comp_end = 1;
  const j2k_coding_params *cp = setup(128, 100);  // 2 x 2 tiles
  ASSERT_NE(cp, nullptr);
  // Tiles with changes of their own hold their own change table; the others
  // share the one made for every tile, and all share the component records.
  struct Expected {
    int pocs_on, last_poc, first_layer_end, first_res_end;
    bool own_changes;
  };
  // Tile 1 gets its own change first (res_end 3) and the general one second. Tile 3 gets the
  // general one first (layer_end 5) and its own second. Tiles 0 and 2 have just the general one,
  // so their last index is 0.
  const Expected expected[] = {{1, 0, 5, 0, false}, {1, 1, 0, 3, true}, {1, 0, 5, 0, false}, {1, 1, 5, 0, true}};
  for (int t = 0; t < 4; ++t) {
    const j2k_tile_coding_params &tcp = cp->tcps[t];
    EXPECT_EQ(tcp.pocs_on, expected[t].pocs_on) << "tile " << t;
    EXPECT_EQ(tcp.last_poc, expected[t].last_poc) << "tile " << t;
    EXPECT_EQ(tcp.pocs[0].layer_end, expected[t].first_layer_end) << "tile " << t;
    EXPECT_EQ(tcp.pocs[0].res_end, expected[t].first_res_end) << "tile " << t;
    // Compares addresses, not contents: a tile's table is its own exactly when it is not the
    // default record's table.
    EXPECT_EQ(tcp.pocs != cp->default_tcp->pocs, expected[t].own_changes) << "tile " << t;
    EXPECT_EQ(tcp.comp_params, cp->default_tcp->comp_params) << "tile " << t;
  }
  EXPECT_EQ(cp->tcps[1].pocs[0].prog_order, TKW_PROG_RPCL);
  EXPECT_EQ(cp->tcps[3].pocs[1].comp_end, 1);
}

// last_poc is 0 both for no change and for a single one, so pocs_on is what tells the two apart.
TEST_F(EncoderSetup, ChangesForTheSecondTileOnlyLeaveTheFirstWithout) {
  params.tiles_on = 1;
  params.tile_width = params.tile_height = 64;
  params.num_pocs = 1;
  params.pocs[0].tile = 2;
  const j2k_coding_params *cp = setup(128, 64);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->tcps[0].pocs_on, 0);
  EXPECT_EQ(cp->tcps[0].last_poc, 0);
  EXPECT_EQ(cp->tcps[1].pocs_on, 1);
}

// Rates and PSNR targets exclude each other: although both are filled in, the setup takes over
// just the kind selected, and the other stays zero in the tile record.
TEST_F(EncoderSetup, LayersCommentMatrixAndRegionOfInterest) {
  params.num_layers = 2;
  params.layer_rates[0] = 40.0f;
  params.layer_rates[1] = 10.0f;
  params.layer_psnr[0] = 30.0f;
  char comment[] = "made here";
  params.comment = comment;
  // One entry per layer, resolution and component: 2 x 6 x 3 = 36, so index 35 below is the last
  // one.
  int32_t matrix[2 * 6 * 3];
  for (int i = 0; i < 36; ++i) matrix[i] = i;
  params.alloc_matrix = matrix;
  params.roi_component = 1;
  params.roi_shift = 7;
  const j2k_coding_params *cp = setup(16, 16, 3);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->tcps[0].layer_rates[1], 10.0f);
  EXPECT_EQ(cp->tcps[0].layer_distortions[0], 0.0f);
  ASSERT_NE(cp->comment, nullptr);
  // The setup keeps its own copy of the comment, so the caller's array need not outlive the call.
  EXPECT_NE(cp->comment, comment);
  EXPECT_STREQ(cp->comment, "made here");
  ASSERT_NE(cp->alloc_matrix, nullptr);
  EXPECT_EQ(cp->alloc_matrix[35], 35);
  EXPECT_EQ(component(0, 0).roi_shift, 0);
  EXPECT_EQ(component(0, 1).roi_shift, 7);

  params.alloc_by_quality = 1;
  tkw_setup_encoder(codec, &params, image);
  EXPECT_EQ(codec->j2k->cp->tcps[0].layer_distortions[0], 30.0f);
  EXPECT_EQ(codec->j2k->cp->tcps[0].layer_rates[0], 0.0f);
}

// The tile lists end at the first -1. With no tile-part entry given, the list still holds tile 0
// at protection 1; an entry given by the caller takes that place in the second setup.
TEST_F(EncoderSetup, ErrorProtectionSettings) {
  params.jpwl_on = 1;
  params.jpwl_mh_protection = 1;
  const j2k_coding_params *cp = setup();
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->jpwl_epc_on, 1);
  EXPECT_EQ(cp->jpwl_epb_on, 1);
  EXPECT_EQ(cp->jpwl_tph_tiles[0], 0);
  EXPECT_EQ(cp->jpwl_tph_protection[0], 1);
  EXPECT_EQ(cp->jpwl_tph_tiles[1], -1);
  EXPECT_EQ(cp->jpwl_packet_tiles[0], -1);
  EXPECT_EQ(cp->jpwl_esd_on, 0);
  EXPECT_EQ(cp->jpwl_mh_sens_method, 0);

  params.jpwl_sens_size = 2;
  params.jpwl_mh_sens_method = 3;
  params.jpwl_tph_tiles[0] = 2;
  params.jpwl_tph_protection[0] = 16;
  tkw_setup_encoder(codec, &params, image);
  cp = codec->j2k->cp;
  EXPECT_EQ(cp->jpwl_esd_on, 1);
  EXPECT_EQ(cp->jpwl_mh_sens_method, 3);
  EXPECT_EQ(cp->jpwl_tph_sens_tiles[0], -1);
  EXPECT_EQ(cp->jpwl_tph_tiles[0], 2);
  EXPECT_EQ(cp->jpwl_tph_protection[0], 16);

  // The protection and sensitivity values stay set in params, so this shows that the main switch
  // overrides them.
  params.jpwl_on = 0;
  tkw_setup_encoder(codec, &params, image);
  EXPECT_EQ(codec->j2k->cp->jpwl_epc_on, 0);
  EXPECT_EQ(codec->j2k->cp->jpwl_epb_on, 0);
}

// The expected component count and the tile limit are not set here, so 3 and 8192 come from the
// default parameters. No tile records exist yet, hence the null tcps.
TEST(DecoderSetup, CopiesTheDecoderChoices) {
  tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_J2K);
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  params.cp_reduce = 2;
  params.max_layers = 3;
  params.jpwl_correct = 1;
  params.limit_decoding = TKW_LIMIT_MAIN_HEADER;
  tkw_setup_decoder(codec, &params);
  const j2k_coding_params *cp = codec->j2k->cp;
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->reduce, 2);
  EXPECT_EQ(cp->max_layers, 3);
  EXPECT_EQ(cp->jpwl_correct, 1);
  EXPECT_EQ(cp->jpwl_expected_comps, 3);
  EXPECT_EQ(cp->jpwl_max_tiles, 8192);
  EXPECT_EQ(cp->limit_decoding, TKW_LIMIT_MAIN_HEADER);
  EXPECT_EQ(cp->tcps, nullptr);
  tkw_destroy_decompressor(codec);
}

// What the codestream readers hang on the coder goes with it (the leak
// checker of the sanitizer build sees anything left behind).
TEST(DecoderSetup, DestroyReleasesWhatTheReadersHangOnTheCoder) {
  // There is no assertion after the destruction: the calls before it build what a partly read
  // codestream would leave behind.
  tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_J2K);
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  tkw_setup_decoder(codec, &params);
  j2k_codec *j2k = codec->j2k;
  j2k_coding_params *cp = j2k->cp;
  // The grid must agree with the three records allocated below, since tw * th is the length of
  // tcps.
  cp->tw = 3;
  cp->th = 1;
  cp->tcps = static_cast<j2k_tile_coding_params *>(qrlmem_calloc(3, sizeof(j2k_tile_coding_params)));
  for (int t = 0; t < 3; ++t) {
    cp->tcps[t].comp_params = static_cast<j2k_comp_coding_params *>(qrlmem_calloc(2, sizeof(j2k_comp_coding_params)));
    // Marks the component records as belonging to this tile. Tables can be shared between records,
    // as the encoder does, so without the mark an owned table cannot be told from a borrowed one.
    cp->tcps[t].own_tables = J2K_TABLE_COMP_PARAMS;
    cp->tcps[t].ppt_buffer = static_cast<uint8_t *>(qrlmem_malloc(10));
  }
  j2k->main_header_tcp->comp_params =
      static_cast<j2k_comp_coding_params *>(qrlmem_calloc(2, sizeof(j2k_comp_coding_params)));
  j2k->main_header_tcp->own_tables = J2K_TABLE_COMP_PARAMS;
  j2k->main_header_tcp->ppt_buffer = static_cast<uint8_t *>(qrlmem_malloc(4));
  // The records of the tiles met: gathered data, the list of their pieces,
  // own component records and PPT bytes.
  for (int t : {0, 2}) {
    // Tiles 0 and 2 get a decoder record and tile 1 does not, so the destruction also has to cope
    // with a gap.
    j2k_decoder_tile *tile = j2k_decoder_tile_of(cp, t, true);
    ASSERT_NE(tile, nullptr);
    tile->buffer = static_cast<uint8_t *>(qrlmem_malloc(100));
    tile->more_pieces = static_cast<j2k_tile_piece *>(qrlmem_calloc(4, sizeof(j2k_tile_piece)));
    tile->params.comp_params =
        static_cast<j2k_comp_coding_params *>(qrlmem_calloc(2, sizeof(j2k_comp_coding_params)));
    tile->params.own_tables = J2K_TABLE_COMP_PARAMS;
    tile->params.ppt_buffer = static_cast<uint8_t *>(qrlmem_malloc(10));
  }
  cp->tile_list = static_cast<int32_t *>(qrlmem_calloc(3, sizeof(int32_t)));
  cp->ppm_buffer = static_cast<uint8_t *>(qrlmem_malloc(50));
  cp->comment = static_cast<char *>(qrlmem_malloc(8));
  tkw_destroy_decompressor(codec);
}
