/*
 * Checks that the two default setters write the fields themselves instead of counting on a cleared
 * struct. Each test fills a parameter struct with a junk byte, calls the setter and compares the
 * fields with their expected defaults. Each ends by passing a null pointer, which the setter must
 * survive.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tarnwick.h"

TEST(Params, EncoderDefaultsOverwriteOldValues) {
  tkw_encoder_params params;
  // A 32-bit field that the setter skips would read 0x5a5a5a5a, which can't pass for a default
  // such as 0 or -1.
  std::memset(&params, 0x5a, sizeof(params));
  tkw_set_default_encoder_parameters(&params);
  // Widening to int64_t lets enums, integers and pointer tests share one table, and the name tells
  // which field failed.
  struct Field {
    const char *name;
    int64_t value, expected;
  };
  const Field fields[] = {
      {"num_resolutions", params.num_resolutions, 6},
      {"cblk_width", params.cblk_width, 64},
      {"cblk_height", params.cblk_height, 64},
      {"prog_order", params.prog_order, TKW_PROG_LRCP},
      {"roi_component", params.roi_component, -1},
      {"subsampling_x", params.subsampling_x, 1},
      {"subsampling_y", params.subsampling_y, 1},
      {"input_format", params.input_format, FILE_FORMAT_UNKNOWN},
      {"output_format", params.output_format, FILE_FORMAT_UNKNOWN},
      {"jpwl_mh_protection", params.jpwl_mh_protection, -1},
      {"jpwl_mh_sens_method", params.jpwl_mh_sens_method, -1},
      {"num_layers", params.num_layers, 0},
      {"tiles_on", params.tiles_on, 0},
      {"irreversible", params.irreversible, 0},
      {"num_pocs", params.num_pocs, 0},
      {"cinema_mode", params.cinema_mode, TKW_CINEMA_OFF},
      {"tile_parts_on", params.tile_parts_on, 0},
      {"jpip_index_on", params.jpip_index_on, 0},
      {"alloc_matrix", params.alloc_matrix != nullptr, 0},
      {"comment", params.comment != nullptr, 0},
      {"input_path", params.input_path[0], 0},
  };
  for (const Field &f : fields) EXPECT_EQ(f.value, f.expected) << f.name;
  for (int i = 0; i < TKW_JPWL_MAX_SPECS; ++i) {
    EXPECT_EQ(params.jpwl_tph_tiles[i], -1);
    EXPECT_EQ(params.jpwl_packet_tiles[i], -1);
    EXPECT_EQ(params.jpwl_packet_first[i], -1);
    EXPECT_EQ(params.jpwl_tph_sens_tiles[i], -1);
    EXPECT_EQ(params.jpwl_tph_sens_methods[i], -1);
    EXPECT_EQ(params.jpwl_tph_protection[i], 0);
    EXPECT_EQ(params.jpwl_packet_protection[i], 0);
  }
  // Entries far into the two arrays show that the defaults reach well past the first element.
  EXPECT_EQ(params.pocs[31].tile, 0);
  EXPECT_EQ(params.layer_rates[99], 0.0f);
  tkw_set_default_encoder_parameters(nullptr);
}

TEST(Params, DecoderDefaults) {
  tkw_decoder_params params;
  std::memset(&params, 0x5a, sizeof(params));
  tkw_set_default_decoder_parameters(&params);
  EXPECT_EQ(params.cp_reduce, 0);
  EXPECT_EQ(params.max_layers, 0);
  EXPECT_EQ(params.input_format, FILE_FORMAT_UNKNOWN);
  EXPECT_EQ(params.output_format, FILE_FORMAT_UNKNOWN);
  EXPECT_EQ(params.jpwl_correct, 0);
  EXPECT_EQ(params.jpwl_expected_comps, 3);
  EXPECT_EQ(params.jpwl_max_tiles, 8192);
  EXPECT_EQ(params.limit_decoding, TKW_LIMIT_DECODE_ALL);
  EXPECT_EQ(params.flags, 0u);
  // A zero first character makes the path an empty string; the bytes after it are not checked.
  EXPECT_EQ(params.output_path[0], 0);
  tkw_set_default_decoder_parameters(nullptr);
}
