/*
 * Checks the byte stream under the codec: how it is opened for reading or writing, big-endian
 * values, length fields filled in afterwards, and what happens at the buffer's edges. The write
 * tests use a fixture that sets up an encoder before opening the stream, because the buffer size
 * is derived from the image. Running off the end is reported through the codec's message log and
 * does not move the position outside the buffer.
 */
#include <gtest/gtest.h>

#include "cio.h"
#include "tarnwick.h"
#include "test_support.h"

namespace {

// A compressor set up for one 8-bit 100 x 100 component, with a write stream.
struct WriteStream : testing::Test {
  tkw_codec *codec = tkw_create_compressor(TKW_CODEC_J2K);
  tkw_image *image = make_test_image(1, 100, 100, 8);
  tkw_stream *stream = nullptr;
  MessageLog log;

  // The order matters: a write stream can be opened only after the encoder setup, and the log is
  // attached first so that messages from either step are caught.
  void SetUp() override {
    ASSERT_NE(codec, nullptr);
    ASSERT_NE(image, nullptr);
    log.attach(codec);
    tkw_encoder_params params;
    tkw_set_default_encoder_parameters(&params);
    tkw_setup_encoder(codec, &params, image);
    stream = tkw_open_stream(codec, nullptr, 0);
    ASSERT_NE(stream, nullptr);
  }
  // Also runs when an assertion in SetUp failed, in which case stream may still be null; closing a
  // null stream is allowed.
  void TearDown() override {
    tkw_close_stream(stream);
    tkw_destroy_compressor(codec);
    tkw_destroy_image(image);
  }
};

}  // namespace

// A buffer with a positive length opens a read stream, even without a codec. A null buffer with
// length 0 opens a write stream and needs a compressor that has been set up. Mixed forms and
// negative lengths are refused.
TEST(Stream, OpeningRules) {
  uint8_t buffer[5] = {};
  tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_J2K);
  tkw_codec *jpt = tkw_create_decompressor(TKW_CODEC_JPT);
  tkw_codec *never_set_up = tkw_create_compressor(TKW_CODEC_J2K);
  EXPECT_EQ(tkw_open_stream(codec, buffer, 0), nullptr);
  EXPECT_EQ(tkw_open_stream(codec, nullptr, 5), nullptr);
  EXPECT_EQ(tkw_open_stream(codec, buffer, -5), nullptr);
  EXPECT_EQ(tkw_open_stream(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(tkw_open_stream(jpt, nullptr, 0), nullptr);
  EXPECT_EQ(tkw_open_stream(never_set_up, nullptr, 0), nullptr);
  tkw_stream *read = tkw_open_stream(nullptr, buffer, 5);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->mode, TKW_STREAM_READ);
  // The stream reads the caller's memory in place, so the buffer has to outlive it.
  EXPECT_EQ(read->start, buffer);
  EXPECT_EQ(read->end, buffer + 5);
  EXPECT_EQ(stream_bytes_left(read), 5);
  tkw_close_stream(read);
  tkw_close_stream(nullptr);
  tkw_destroy_decompressor(codec);
  tkw_destroy_decompressor(jpt);
  tkw_destroy_compressor(never_set_up);
}

TEST_F(WriteStream, BufferIsSizedFromTheImage) {
  EXPECT_EQ(stream->mode, TKW_STREAM_WRITE);
  EXPECT_EQ(stream->length, 15000);  // 80000 bits x 0.1625 + 2000
  EXPECT_EQ(tkw_get_stream_position(stream), 0);
}

// The byte count selects the low bytes of the value, highest first, so -1 in two bytes is ff ff,
// and a count of 0 writes nothing.
TEST_F(WriteStream, BigEndianValuesAndTheBufferEdge) {
  EXPECT_EQ(stream_write_value(stream, 2, -1), 2);
  EXPECT_EQ(stream_write_value(stream, 4, 0x12345678), 4);
  EXPECT_EQ(stream_write_value(stream, 0, 7), 0);
  const uint8_t expected[] = {0xff, 0xff, 0x12, 0x34, 0x56, 0x78};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stream->start[i], expected[i]);
  EXPECT_EQ(tkw_get_stream_position(stream), 6);
  EXPECT_EQ(stream->write_failed, 0);

  stream_seek(stream, stream->length - 1);
  // With one byte of room the high byte ab is stored and the second fails. The result is 0, not 1,
  // although the position has moved to the end.
  EXPECT_EQ(stream_write_value(stream, 2, 0xabcd), 0);
  EXPECT_EQ(stream->end[-1], 0xab);
  EXPECT_EQ(log.errors, std::vector<std::string>{"write error\n"});
  EXPECT_EQ(stream_bytes_left(stream), 0);
  // The failure stays on the stream even after a later write fits.
  stream_seek(stream, 0);
  EXPECT_EQ(stream_write_byte(stream, 1), 1);
  EXPECT_EQ(stream->write_failed, 1);
}

// A marker segment's length counts itself and the body, not the marker; a
// box's counts from its first byte, the 8-byte header (LBox, TBox) included.
TEST_F(WriteStream, LengthFieldsAreFilledInOnceTheBodyIsWritten) {
  stream_write_value(stream, 2, 0xff64);
  // Reserves the two bytes and remembers where they are; the value is known once the body is
  // written. Here 2 + 3 = 5, and for the box 4 + 4 + 2 = 10.
  const stream_length_field segment = stream_begin_length(stream, 2);
  stream_write_value(stream, 3, 0x010203);
  EXPECT_EQ(stream_end_length(stream, segment), 5);
  const stream_length_field box = stream_begin_length(stream, 4);
  stream_write_value(stream, 4, 0x6a703268);
  stream_write_value(stream, 2, 0xabcd);
  EXPECT_EQ(stream_end_length(stream, box), 10);
  EXPECT_EQ(segment.position, 2);
  EXPECT_EQ(box.position, 7);
  EXPECT_EQ(tkw_get_stream_position(stream), 17);
  const uint8_t expected[] = {0xff, 0x64, 0x00, 0x05, 0x01, 0x02, 0x03, 0x00, 0x00,
                              0x00, 0x0a, 0x6a, 0x70, 0x32, 0x68, 0xab, 0xcd};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(stream->start[i], expected[i]) << "byte " << i;
  EXPECT_EQ(stream->write_failed, 0);
}

// Positions are clamped to 0 and 15000. Adding INT32_MAX to 14990 would overflow 32 bits, so a
// skip has to be limited before the sum is formed in that width.
TEST_F(WriteStream, SeeksAndSkipsStayInsideTheBuffer) {
  struct Case {
    int32_t seek, skip, position;
  };
  const Case cases[] = {{10, 5, 15},      {10, -20, 0}, {-3, 0, 0}, {20000, 0, 15000}, {14990, INT32_MAX, 15000},
                        {5, INT32_MIN, 0}};
  for (const Case &c : cases) {
    stream_seek(stream, c.seek);
    stream_skip(stream, c.skip);
    EXPECT_EQ(tkw_get_stream_position(stream), c.position) << c.seek << " " << c.skip;
  }
}

// Two bytes are left for the four-byte read, so a1 b2 become the high bytes, two zeros follow and
// two errors are logged. The position stays at the end, and seeking back makes the stream readable
// again.
TEST(Stream, ReadsPastTheEndGiveZerosAndOneErrorPerByte) {
  tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_J2K);
  MessageLog log;
  log.attach(codec);
  uint8_t buffer[] = {0x01, 0x02, 0xa1, 0xb2};
  tkw_stream *stream = tkw_open_stream(codec, buffer, 4);
  EXPECT_EQ(stream_read_value(stream, 2), 0x0102u);
  EXPECT_EQ(stream_read_value(stream, 4), 0xa1b20000u);
  EXPECT_EQ(log.errors.size(), 2u);
  EXPECT_EQ(stream_read_byte(stream), 0);
  EXPECT_EQ(log.errors.size(), 3u);
  EXPECT_EQ(stream_current_pointer(stream), buffer + 4);
  stream_seek(stream, 0);
  EXPECT_EQ(stream_read_value(stream, 1), 1u);
  tkw_close_stream(stream);
  tkw_destroy_decompressor(codec);
}
