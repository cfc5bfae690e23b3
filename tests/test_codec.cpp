/*
 * Covers the life of a codec handle and of a codestream index: which formats can be created in
 * each direction, how the handle and its inner coder are linked, and what setup and the destroy
 * and free calls do with null or already cleared input. The tests look into the handle's own
 * fields, reaching the inner j2k coder through jp2 for the JP2 format and directly otherwise.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "j2k.h"
#include "jp2.h"
#include "tarnwick.h"
#include "test_support.h"

TEST(Codec, VersionText) { EXPECT_STREQ(tkw_get_version(), "1.5.1"); }

// A JPT-stream is only read; every other value than the three formats is refused.
TEST(Codec, CreationForEveryFormatValue) {
  // One format number and whether each direction yields a handle. The values on both sides of the
  // valid range, -2, -1 and 3, expect null from both create calls.
  struct Case {
    int format;
    bool decompressor_made, compressor_made;
  };
  const Case cases[] = {{-2, false, false}, {-1, false, false}, {0, true, true},
                        {1, true, false},   {2, true, true},    {3, false, false}};
  for (const Case &c : cases) {
    const auto format = static_cast<tkw_codec_format>(c.format);
    tkw_codec *decompressor = tkw_create_decompressor(format);
    tkw_codec *compressor = tkw_create_compressor(format);
    EXPECT_EQ(decompressor != nullptr, c.decompressor_made) << "format " << c.format;
    EXPECT_EQ(compressor != nullptr, c.compressor_made) << "format " << c.format;
    const bool jp2 = format == TKW_CODEC_JP2;
    if (decompressor != nullptr) {
      EXPECT_EQ(decompressor->is_decompressor, 1);
      EXPECT_EQ(decompressor->codec_format, format);
      // A JP2 handle keeps its coder one level down, in jp2->j2k, and leaves its own j2k pointer
      // null; the other formats have it the other way round.
      j2k_codec *inner = jp2 ? decompressor->jp2->j2k : decompressor->j2k;
      ASSERT_NE(inner, nullptr);
      // The inner coder points back to the handle that holds it, so the two must stay paired.
      EXPECT_EQ(inner->codec, decompressor);
      EXPECT_NE(inner->main_header_tcp, nullptr);
      EXPECT_EQ(jp2 ? static_cast<void *>(decompressor->j2k) : static_cast<void *>(decompressor->jp2), nullptr);
    }
    if (compressor != nullptr) {
      EXPECT_EQ(compressor->is_decompressor, 0);
      j2k_codec *inner = jp2 ? compressor->jp2->j2k : compressor->j2k;
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->codec, compressor);
    }
    // Either handle may be null here, as the refused formats show, so both destroy calls have to
    // accept null.
    tkw_destroy_decompressor(decompressor);
    tkw_destroy_compressor(compressor);
  }
  tkw_destroy_decompressor(nullptr);
  tkw_destroy_compressor(nullptr);
}

TEST(Codec, NullArgumentsAreHarmless) {
  tkw_codec *codec = tkw_create_compressor(TKW_CODEC_J2K);
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  tkw_setup_encoder(codec, &params, nullptr);
  tkw_setup_encoder(nullptr, &params, nullptr);
  tkw_setup_decoder(nullptr, nullptr);
  // Setup without an image leaves the coder without coding parameters, so a null cp shows that
  // nothing was built.
  EXPECT_EQ(codec->j2k->cp, nullptr);
  tkw_destroy_compressor(codec);
}

TEST(Codec, FreeingAnIndexClearsItSoItCanBeFreedAgain) {
  tkw_codestream_info info{};
  info.tw = 2;
  info.th = 1;
  // The array length is tw * th, here 2 * 1. Just the second tile gets a marker array, so the
  // release meets both a filled and a null one.
  info.tiles = static_cast<tkw_tile_info *>(qrlmem_calloc(2, sizeof(tkw_tile_info)));
  for (int t = 0; t < 2; ++t) {
    info.tiles[t].packets = static_cast<tkw_packet_info *>(qrlmem_calloc(3, sizeof(tkw_packet_info)));
    info.tiles[t].tile_parts = static_cast<tkw_tile_part_info *>(qrlmem_calloc(1, sizeof(tkw_tile_part_info)));
    info.tiles[t].layer_thresholds = static_cast<double *>(qrlmem_calloc(2, sizeof(double)));
  }
  info.tiles[1].markers = static_cast<tkw_marker_info *>(qrlmem_calloc(10, sizeof(tkw_marker_info)));
  info.tiles[1].marker_capacity = 10;
  info.markers = static_cast<tkw_marker_info *>(qrlmem_calloc(100, sizeof(tkw_marker_info)));
  info.marker_capacity = 100;
  info.marker_count = 3;
  info.decomposition_levels = static_cast<int32_t *>(qrlmem_calloc(3, sizeof(int32_t)));
  tkw_free_codestream_info(&info);
  EXPECT_EQ(info.tiles, nullptr);
  EXPECT_EQ(info.markers, nullptr);
  EXPECT_EQ(info.decomposition_levels, nullptr);
  EXPECT_EQ(info.marker_count, 0);
  // The grid size survives the free while tiles is null, so the second call must go by the pointer
  // and not walk two tiles on the strength of tw and th.
  EXPECT_EQ(info.tw, 2);
  tkw_free_codestream_info(&info);
  tkw_free_codestream_info(nullptr);
}

// The inner coder is released by the direction it was made for, whichever
// destroy operation is called (the sanitizer build's leak check sees the rest).
TEST(Codec, EitherDestroyReleasesTheInnerCoder) {
  tkw_codec *compressor = tkw_create_compressor(TKW_CODEC_J2K);
  tkw_image *image = make_test_image(1, 8, 8, 8);
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  tkw_setup_encoder(compressor, &params, image);
  // A cp that is set proves the compressor holds encoder state when the destroy call of the other
  // direction receives it.
  ASSERT_NE(compressor->j2k->cp, nullptr);
  tkw_destroy_decompressor(compressor);
  tkw_codec *decompressor = tkw_create_decompressor(TKW_CODEC_JPT);
  tkw_destroy_compressor(decompressor);
  tkw_destroy_image(image);
}
