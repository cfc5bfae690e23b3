// The codec interface's dispatch, with the inner coders replaced by fakes
// that record their calls. The fakes are weak: this test binary uses them
// as long as nothing else pulls the real coders in.
#include <gtest/gtest.h>

#include "cio.h"
#include "j2k.h"
#include "tarnwick.h"
#include "test_support.h"

namespace {

int codestream_decodes = 0, encodes = 0;
int bytes_to_write = 0;
tkw_codestream_info *index_seen = nullptr;

struct Dispatch : testing::Test {
  void SetUp() override {
    codestream_decodes = encodes = 0;
    bytes_to_write = 0;
    index_seen = nullptr;
  }
};

// A compressor set up for a small image, with a write stream.
struct Encoding : Dispatch {
  tkw_codec *codec = tkw_create_compressor(TKW_CODEC_J2K);
  tkw_image *image = make_test_image(1, 8, 8, 8);
  tkw_stream *stream = nullptr;
  MessageLog log;
  void SetUp() override {
    Dispatch::SetUp();
    log.attach(codec);
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    tkw_setup_encoder(codec, &params, image);
    stream = tkw_open_stream(codec, nullptr, 0);
    ASSERT_NE(stream, nullptr);
  }
  void TearDown() override {
    tkw_close_stream(stream);
    tkw_destroy_compressor(codec);
    tkw_destroy_image(image);
  }
};

}  // namespace

__attribute__((weak)) tkw_image *j2k_decode_codestream(j2k_codec *, tkw_stream *, tkw_codestream_info *info) {
  ++codestream_decodes;
  index_seen = info;
  return nullptr;
}

__attribute__((weak)) int j2k_encode_codestream(j2k_codec *, tkw_stream *stream, tkw_image *,
                                                tkw_codestream_info *info) {
  ++encodes;
  index_seen = info;
  for (int i = 0; i < bytes_to_write; ++i) stream_write_byte(stream, 0x5a);
  return 1;
}

TEST_F(Dispatch, DecodeRunsTheReaderOfTheFormat) {
  uint8_t bytes[4] = {};
  tkw_codestream_info info{};
  for (tkw_codec_format format : {TKW_CODEC_J2K, TKW_CODEC_JPT}) {
    tkw_codec *codec = tkw_create_decompressor(format);
    tkw_stream *stream = tkw_open_stream(codec, bytes, 4);
    EXPECT_EQ(tkw_decode_with_info(codec, stream, &info), nullptr);
    tkw_close_stream(stream);
    tkw_destroy_decompressor(codec);
  }
  EXPECT_EQ(codestream_decodes, 1);
  EXPECT_EQ(index_seen, &info);
}

TEST_F(Dispatch, HandlesOfTheOtherDirectionFailCleanly) {
  uint8_t bytes[4] = {};
  tkw_codec *compressor = tkw_create_compressor(TKW_CODEC_J2K);
  tkw_codec *decompressor = tkw_create_decompressor(TKW_CODEC_J2K);
  tkw_image *image = make_test_image(1, 4, 4, 8);
  tkw_stream *stream = tkw_open_stream(compressor, bytes, 4);
  EXPECT_EQ(tkw_decode(compressor, stream), nullptr);
  EXPECT_EQ(tkw_encode(decompressor, stream, image, nullptr), 0);
  EXPECT_EQ(tkw_encode_with_info(decompressor, stream, image, nullptr), 0);
  tkw_encoder_params params;
  tkw_set_default_encoder_parameters(&params);
  tkw_setup_encoder(decompressor, &params, image);
  EXPECT_EQ(decompressor->j2k->cp, nullptr);
  EXPECT_EQ(codestream_decodes + encodes, 0);
  tkw_close_stream(stream);
  tkw_destroy_image(image);
  tkw_destroy_compressor(compressor);
  tkw_destroy_decompressor(decompressor);
}

TEST_F(Encoding, NullArgumentsFailWithoutAMessage) {
  int not_an_index = 0;
  EXPECT_EQ(tkw_encode(nullptr, stream, image, &not_an_index), 0);
  EXPECT_EQ(tkw_encode(codec, nullptr, image, nullptr), 0);
  EXPECT_EQ(tkw_encode_with_info(codec, stream, nullptr, nullptr), 0);
  EXPECT_EQ(tkw_encode_with_info(nullptr, stream, image, nullptr), 0);
  EXPECT_EQ(tkw_decode(nullptr, stream), nullptr);
  EXPECT_EQ(tkw_decode_with_info(codec, nullptr, nullptr), nullptr);
  EXPECT_EQ(encodes, 0);
  EXPECT_TRUE(log.warnings.empty() && log.errors.empty());
}

TEST_F(Encoding, AnIndexGivenToEncodeRaisesOneWarningAndIsNotUsed) {
  int not_an_index = 0;
  EXPECT_EQ(tkw_encode(codec, stream, image, &not_an_index), 1);
  ASSERT_EQ(log.warnings.size(), 1u);
  EXPECT_EQ(log.warnings[0],
            "Set index to NULL when calling the tkw_encode function.\n"
            "To extract the index, use the tkw_encode_with_info() function.\n"
            "No index will be generated during this encoding\n");
  EXPECT_EQ(index_seen, nullptr);
  tkw_codestream_info info{};
  EXPECT_EQ(tkw_encode_with_info(codec, stream, image, &info), 1);
  EXPECT_EQ(index_seen, &info);
  EXPECT_EQ(tkw_encode_with_info(codec, stream, image, nullptr), 1);
  EXPECT_EQ(log.warnings.size(), 1u);
  EXPECT_EQ(encodes, 3);
}

TEST_F(Encoding, ACodestreamThatDidNotFitFailsTheEncode) {
  bytes_to_write = stream->length + 1;
  EXPECT_EQ(tkw_encode_with_info(codec, stream, image, nullptr), 0);
  EXPECT_EQ(tkw_encode(codec, stream, image, nullptr), 0);
  EXPECT_EQ(tkw_get_stream_position(stream), stream->length);
  EXPECT_EQ(log.errors.front(), "write error\n");
}
