// The codec interface's dispatch: argument and direction checks, the index
// handed through to the codestream coders, and the warning about an index
// given to the plain encode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_harness.h"
#include "j2k.h"
#include "tarnwick.h"
#include "test_support.h"

namespace {

constexpr int kSide = 8;

// A compressor set up for a small image, with a fresh write stream per encode.
struct Encoding : testing::Test {
  // The handle is made when the fixture is constructed, so each test starts with its own. TearDown
  // destroys it before the members below go away, which keeps the log alive as long as the codec
  // it is attached to.
  tkw_codec *codec = tkw_create_compressor(TKW_CODEC_J2K);
  ImagePtr image = make_image({kSide, kSide});
  MessageLog log;

  void SetUp() override {
    // Attached before the setup call so that messages raised during setup are recorded too.
    log.attach(codec);
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    ASSERT_TRUE(apply_options(params, "-r 0"));  // one lossless layer
    tkw_setup_encoder(codec, &params, image.get());
  }
  void TearDown() override { tkw_destroy_compressor(codec); }

  // The codestream one encode wrote, or empty when it failed.
  template <typename EncodeOperation>
  std::vector<uint8_t> encode_with(EncodeOperation operation) {
    // A null buffer of length zero opens the stream for writing; passing a buffer, as the read
    // stream test below does, opens it for reading.
    tkw_stream *stream = tkw_open_stream(codec, nullptr, 0);
    std::vector<uint8_t> bytes;
    // The stream position is the number of bytes written. They are copied out before the close
    // because the buffer is reached through the stream.
    if (operation(stream)) bytes.assign(stream->buffer, stream->buffer + tkw_get_stream_position(stream));
    tkw_close_stream(stream);
    return bytes;
  }
};

}  // namespace

TEST(Dispatch, ACodestreamHandleDecodesWhatTheEncoderWroteAndFillsTheIndex) {
  ImagePtr image = make_image({kSide, kSide});
  std::vector<uint8_t> bytes = encode(image.get(), "");
  ASSERT_FALSE(bytes.empty());
  tkw_codestream_info info{};
  ImagePtr decoded = decode(bytes, {}, nullptr, &info);
  EXPECT_EQ(image_difference(decoded.get(), image.get()), "");
  EXPECT_EQ(info.image_width, kSide);
  // The index must report the whole length of the codestream, which is compared with the number of
  // bytes the encoder returned.
  EXPECT_EQ(info.codestream_size, static_cast<int32_t>(bytes.size()));
  tkw_free_codestream_info(&info);
}

// One stream over four zero bytes serves both handles. Each refused call has to return null or 0
// without moving its position, and setting up an encoder on a decompressor must leave cp null.
TEST(Dispatch, HandlesOfTheOtherDirectionFailCleanly) {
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
  EXPECT_EQ(tkw_get_stream_position(stream), 0);
  EXPECT_EQ(bytes[0], 0);
  tkw_close_stream(stream);
  tkw_destroy_image(image);
  tkw_destroy_compressor(compressor);
  tkw_destroy_decompressor(decompressor);
}

TEST_F(Encoding, NullArgumentsFailWithoutAMessage) {
  int not_an_index = 0;
  tkw_stream *stream = tkw_open_stream(codec, nullptr, 0);
  EXPECT_EQ(tkw_encode(nullptr, stream, image.get(), &not_an_index), 0);
  // The index is null here because a non-null one given to tkw_encode with a working codec raises
  // a warning, and this test expects an empty log.
  EXPECT_EQ(tkw_encode(codec, nullptr, image.get(), nullptr), 0);
  EXPECT_EQ(tkw_encode_with_info(codec, stream, nullptr, nullptr), 0);
  EXPECT_EQ(tkw_encode_with_info(nullptr, stream, image.get(), nullptr), 0);
  EXPECT_EQ(tkw_decode(nullptr, stream), nullptr);
  EXPECT_EQ(tkw_decode_with_info(codec, nullptr, nullptr), nullptr);
  // A position still at zero after all six calls shows that none of them wrote to or read from the
  // stream before failing.
  EXPECT_EQ(tkw_get_stream_position(stream), 0);
  EXPECT_TRUE(log.warnings.empty() && log.errors.empty());
  tkw_close_stream(stream);
}

TEST_F(Encoding, AnIndexGivenToEncodeRaisesOneWarningAndIsNotUsed) {
  // A plain int stands in for the index. It is far smaller than tkw_codestream_info, and it must
  // still be 0 afterwards, since the encoder may warn about the pointer but not fill what it
  // points to.
  int not_an_index = 0;
  const std::vector<uint8_t> plain =
      encode_with([&](tkw_stream *s) { return tkw_encode(codec, s, image.get(), &not_an_index); });
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(not_an_index, 0);
  // This has to stop the test when it fails, as the next check reads the first warning. The three
  // lines of text arrive as one message, hence a count of 1.
  ASSERT_EQ(log.warnings.size(), 1u);
  EXPECT_EQ(log.warnings[0],
            "Set index to NULL when calling the tkw_encode function.\n"
            "To extract the index, use the tkw_encode_with_info() function.\n"
            "No index will be generated during this encoding\n");

  tkw_codestream_info info{};
  const std::vector<uint8_t> indexed =
      encode_with([&](tkw_stream *s) { return tkw_encode_with_info(codec, s, image.get(), &info); });
  // The same handle encodes three times after a single setup. Equal bytes show that collecting an
  // index does not change the output and that nothing carries over from one encode to the next.
  EXPECT_EQ(indexed, plain);
  EXPECT_EQ(info.image_width, kSide);
  EXPECT_NE(info.tiles, nullptr);
  tkw_free_codestream_info(&info);

  const std::vector<uint8_t> unindexed =
      encode_with([&](tkw_stream *s) { return tkw_encode_with_info(codec, s, image.get(), nullptr); });
  EXPECT_EQ(unindexed, plain);
  // The log adds up over all three encodes, so a count still at 1 means tkw_encode_with_info
  // warned neither with an index nor without one.
  EXPECT_EQ(log.warnings.size(), 1u);
}

TEST_F(Encoding, AReadStreamIsRefusedAndLeftUntouched) {
  // The 0xAB fill reveals any byte the refused encode might have written into the caller's memory.
  std::vector<uint8_t> caller_buffer(4096, 0xAB);
  tkw_stream *stream = tkw_open_stream(codec, caller_buffer.data(), static_cast<int32_t>(caller_buffer.size()));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(tkw_encode_with_info(codec, stream, image.get(), nullptr), 0);
  // Comparing the whole list also requires that the refusal is reported exactly once.
  EXPECT_EQ(log.errors, std::vector<std::string>{"Cannot encode into a stream opened for reading\n"});
  EXPECT_EQ(caller_buffer, std::vector<uint8_t>(4096, 0xAB));
  tkw_close_stream(stream);
}
