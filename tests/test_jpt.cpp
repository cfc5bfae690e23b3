// JPT-streams built by the tests from our own codestreams: a main-header
// message, then one tile message per tile-part, decoded to the samples of
// the codestream; the message header cases; and streams the reader refuses.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "jpt.h"
#include "jpt_messages.h"

namespace {

// Decodes a byte vector as a JPT-stream; info may stay null when the caller does not look at the
// codestream index.
ImagePtr decode_jpt(bytes_t stream, MessageLog *log, tkw_codestream_info *info = nullptr) {
  DecodeOptions options;
  options.format = TKW_CODEC_JPT;
  return decode(stream, options, log, info);
}

TEST(JPTStream, DecodesToTheSamplesOfItsCodestream) {
  struct Case {
    const char *name;
    ImageShape shape;
    std::string options;
    bool with_eoc;
  };
  // The 50x40 image in 10x10 tiles has 5 x 4 = 20 tiles, so bin identifiers pass 15, the largest
  // that fits in the four bits of a message's first byte, and need a second byte. The cases
  // without EOC must decode just as quietly as the others.
  const Case cases[] = {
      {"one tile", {30, 20, 1, 8}, "", true},
      {"one tile, no EOC", {30, 20, 1, 8}, "", false},
      {"twenty tiles with bins beyond 15", {50, 40, 3, 8}, "-t 10,10", true},
      {"tile-parts by resolution", {40, 30, 3, 12}, "-t 16,16 -TP R -SOP", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = make_image(c.shape);
    bytes_t codestream = encode(image.get(), c.options);
    MessageLog log;
    tkw_codestream_info info{};
    info.tw = 7;  // the decode empties the caller's index
    ImagePtr decoded = decode_jpt(stream_of(messages_of(codestream, c.with_eoc)), &log, &info);
    ASSERT_TRUE(decoded) << (log.errors.empty() ? "" : log.errors.front());
    // The comparison is with the source image itself, which works because these options encode
    // without loss.
    EXPECT_EQ(image_difference(image.get(), decoded.get()), "");
    EXPECT_TRUE(log.errors.empty() && log.warnings.empty())
        << (log.errors.empty() ? (log.warnings.empty() ? "" : log.warnings.front()) : log.errors.front());
    EXPECT_EQ(info.tw, 0);
    EXPECT_EQ(info.tiles, nullptr);
  }
}

TEST(JPTStream, RefusedStreams) {
  ImagePtr image = make_image({40, 30, 1, 8});
  const bytes_t codestream = encode(image.get(), "-t 16,16");
  // The first message holds the main header and the later ones the tile-parts. Each case below
  // changes a copy of this valid list in one way, so the expected error can be tied to that
  // change.
  const std::vector<test_message> good = messages_of(codestream, true);
  struct Case {
    const char *name;
    std::vector<test_message> messages;
    std::string error;
  };
  std::vector<Case> cases;
  {
    std::vector<test_message> m(good.begin() + 1, good.end());
    cases.push_back({"tile message first", m, "[JPT-stream] : Expecting Main header first [class_Id 4] !\n"});
  }
  {
    std::vector<test_message> m = good;
    const bytes_t header = m[0].body;
    // The 4 bytes are the SOC and SIZ markers, and Lsiz is read at offset 4. For one component
    // Lsiz is 38 + 3 = 41, so the cut falls at byte 45, between two marker segments.
    const uint32_t half = 4 + static_cast<uint32_t>(be16_at(header, 4));  // SOC and SIZ
    m[0].body = slice(header, 0, half);
    // The rest of the header travels in a second message whose offset is half. The reader expects
    // a tile after the first message, so it refuses the stream even though the header bytes are
    // complete.
    m.insert(m.begin() + 1, {0, 2, 6, half, true, slice(header, half, header.size())});
    cases.push_back({"main header in two messages", m, "[JPT-stream] : Expecting Tile info !\n"});
  }
  {
    std::vector<test_message> m = good;
    // Indicator 2 makes the message state its class, so that the odd class 5 is written out and
    // reaches the reader.
    m[2].indicator = 2;
    m[2].class_id = 5;
    cases.push_back({"tile message of the extended class", m, "[JPT-stream] : Expecting Tile info !\n"});
  }
  {
    std::vector<test_message> m(good.begin(), good.begin() + 1);
    cases.push_back({"main header alone", m, "No tile of the codestream could be decoded"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    EXPECT_FALSE(decode_jpt(stream_of(c.messages), &log));
    EXPECT_TRUE(any_message_contains(log.errors, c.error)) << (log.errors.empty() ? "no error" : log.errors.front());
  }
}

// Every cut of a stream: an image or a failure with its reason, never a read
// outside the stream.
TEST(JPTStream, CutStreamsEndCleanly) {
  ImagePtr image = make_image({20, 20, 1, 8});
  const bytes_t stream = stream_of(messages_of(encode(image.get(), "-t 10,10"), true));
  // Runs over every proper prefix, from one byte to one byte short of the whole. A cut that still
  // gives an image is accepted; one that gives none must have logged an error.
  for (size_t length = 1; length < stream.size(); ++length) {
    MessageLog log;
    ImagePtr decoded = decode_jpt(slice(stream, 0, length), &log);
    if (!decoded) {
      EXPECT_FALSE(log.errors.empty()) << "cut at " << length;
    }
  }
}

struct HeaderCase {
  const char *name;
  bytes_t bytes;
  jpt_message_header expected;  // bin, last, class, stream, offset, length, aux
  bool forbidden;
};

TEST(JPTMessageHeader, Cases) {
  // The first byte holds a continuation bit, two indicator bits, the last flag and four bin bits.
  // 0x45 is indicator 2, not last, bin 5, followed by class 4, offset 0 and length 10. Later
  // numbers carry seven bits a byte: 0x81 0x00 is 128 and 0x82 0x01 is 257. For the bin 0xc1 0x05,
  // the low bits 1 and 5 give 1 * 128 + 5 = 133.
  const HeaderCase cases[] = {
      {"indicator 0 keeps the class before", {0x05, 0x00, 0x03}, {5, 0, 8, 2, 0, 3, 0}, true},
      {"class given", {0x45, 0x04, 0x00, 0x0a}, {5, 0, 4, 2, 0, 10, 0}, false},
      {"neither class nor codestream", {0x37, 0x81, 0x00, 0x02}, {7, 1, 8, 2, 128, 2, 0}, false},
      {"class and codestream", {0x62, 0x06, 0x03, 0x00, 0x05}, {2, 0, 6, 3, 0, 5, 0}, false},
      {"bin identifier over two bytes", {0xc1, 0x05, 0x04, 0x00, 0x01}, {133, 0, 4, 2, 0, 1, 0}, false},
      {"odd class with auxiliary", {0x41, 0x05, 0x00, 0x01, 0x82, 0x01}, {1, 0, 5, 2, 0, 1, 257}, false},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_JPT);
    MessageLog log;
    log.attach(codec);
    bytes_t bytes = c.bytes;
    tkw_stream *stream = tkw_open_stream(codec, bytes.data(), static_cast<int32_t>(bytes.size()));
    jpt_message_header header{};
    jpt_message_header_clear(&header);
    // Class 8 and codestream 2 stand for the values of a preceding message. A header that omits
    // either must leave them alone, which is why 8 and 2 appear in the expected rows.
    header.class_id = 8;
    header.stream_id = 2;
    jpt_read_message_header(codec, stream, &header);
    const jpt_message_header &e = c.expected;
    EXPECT_EQ(header.bin_id, e.bin_id);
    EXPECT_EQ(header.is_last, e.is_last);
    EXPECT_EQ(header.class_id, e.class_id);
    EXPECT_EQ(header.stream_id, e.stream_id);
    EXPECT_EQ(header.offset, e.offset);
    EXPECT_EQ(header.length, e.length);
    EXPECT_EQ(header.aux, e.aux);
    // The reader must stop exactly behind the header, where the message body would begin.
    EXPECT_EQ(tkw_get_stream_position(stream), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(any_message_contains(log.errors, "Forbidden value encounter in message header !!\n"), c.forbidden);
    tkw_close_stream(stream);
    tkw_destroy_decompressor(codec);
  }
}

}  // namespace
