#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cio.h"
#include "codec_harness.h"
#include "epb_fixture.h"
#include "j2k.h"
#include "jpwl/jpwl_read.h"

namespace {

using epb_fixture::protect;
using epb_fixture::protected_codestream;
using epb_fixture::protection;

// A three-component image of four tiles, coded losslessly.
struct Clean {
  ImagePtr image = make_image({32, 32, 3});
  std::vector<uint8_t> codestream = encode(image.get(), "-t 16,16");
};

const Clean &clean() {
  static const Clean *made = new Clean;
  return *made;
}

DecodeOptions correcting() {
  DecodeOptions options;
  options.correct = 1;
  return options;
}

size_t count_containing(const std::vector<std::string> &messages, const std::string &text) {
  size_t count = 0;
  for (const std::string &message : messages) count += message.find(text) != std::string::npos;
  return count;
}

// Changes count bytes from position on (each to a different value).
void damage(std::vector<uint8_t> &bytes, size_t position, int count) {
  for (int i = 0; i < count; ++i) bytes.at(position + static_cast<size_t>(i)) ^= static_cast<uint8_t>(0x5A + i);
}

// ---------------------------------------------------------------- undamaged

TEST(EpbCorrection, UndamagedProtectedCodestreamDecodesAsTheClean) {
  struct Case {
    protection spec;
    bool crc;
  } cases[] = {
      {{1, 1, -1}, false}, {{16, 16, -1}, true},  {{32, 0, -1}, true},
      {{0, 0, -1}, false}, {{64, 1, 128}, false}, {{37, 16, 32}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.spec.main_header << "," << c.spec.tile_part_header << "," << c.spec.packets);
    protected_codestream p = protect(clean().codestream, c.spec);
    MessageLog log;
    ImagePtr decoded = decode(p.bytes, correcting(), &log);
    EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
    // Each EPB is reported by the handler, and the main-header EPB and each
    // tile-part's first EPB once more by the correction at SOC and SOT.
    const size_t tile_parts = 4;
    EXPECT_EQ(count_containing(log.infos, "EPB("), p.epbs.size() + 1 + tile_parts);
    EXPECT_EQ(count_containing(log.infos, "- CRC is OK\n") > 0, c.crc);
    EXPECT_EQ(count_containing(log.infos, "symbol errors corrected"), 0u);
    EXPECT_EQ(count_containing(log.infos, "unrecoverable"), 0u);
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
  }
}

TEST(EpbCorrection, ReportsWithCorrectionOff) {
  protected_codestream p = protect(clean().codestream, {1, 16, 40});
  MessageLog log;
  ImagePtr decoded = decode(p.bytes, {}, &log);
  EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
  char text[128];
  const auto &main_epb = p.epbs[0];
  std::snprintf(text, sizeof text, "EPB(%d): (l, p, 0), %zu, pred\n", static_cast<int>(main_epb.position),
                main_epb.pre_length + 13 + main_epb.post_length);
  EXPECT_TRUE(any_message_contains(log.infos, text)) << text;
  std::snprintf(text, sizeof text, "EPB(%d): (nl, p, 0), %zu, crc-16\n", static_cast<int>(p.epbs[1].position),
                p.epbs[1].pre_length + 13 + p.epbs[1].post_length);
  EXPECT_TRUE(any_message_contains(log.infos, text)) << text;
  std::snprintf(text, sizeof text, "EPB(%d): (l, p, 1), %zu, rs(40,32)\n", static_cast<int>(p.epbs[2].position),
                13 + p.epbs[2].post_length);
  EXPECT_TRUE(any_message_contains(log.infos, text)) << text;
  EXPECT_EQ(count_containing(log.infos, "EPB("), p.epbs.size());
}

// ---------------------------------------------------------------- damage

// Where a damage case changes bytes in the protected codestream.
using place_fn = size_t (*)(const protected_codestream &);

size_t siz_fields(const protected_codestream &) { return 8; }
size_t cod_fields(const protected_codestream &p) { return p.epbs[0].post_start + 9; }
size_t first_sot(const protected_codestream &p) { return p.epbs[1].position - 12 + 4; }
size_t first_packets(const protected_codestream &p) { return p.epbs[2].post_start; }

TEST(EpbCorrection, DamageUpToTheCodesReachIsRepaired) {
  struct Case {
    const char *name;
    protection spec;
    place_fn place;
    std::vector<int> counts;
  } cases[] = {
      {"SIZ and the EPB header, RS(160,64) pre data", {1, 1, -1}, siz_fields, {1, 9, 44}},
      {"COD, predefined RS(160,64) post data", {1, 1, -1}, cod_fields, {1, 8, 20}},
      {"COD, RS(64,32) post data", {64, 0, -1}, cod_fields, {1, 5, 16}},
      {"tile-part header, RS(80,25) pre data", {0, 1, 37}, first_sot, {1, 8, 21}},
      {"packet data, RS(128,32)", {0, 0, 128}, first_packets, {1, 17, 32}},
      {"packet data, predefined RS(40,13)", {0, 0, 1}, first_packets, {1, 6, 13}},
  };
  for (const Case &c : cases) {
    for (int count : c.counts) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << count << " bytes");
      const protected_codestream p = protect(clean().codestream, c.spec);
      std::vector<uint8_t> damaged = p.bytes;
      damage(damaged, c.place(p), count);
      std::vector<uint8_t> plain = damaged;
      EXPECT_NE(image_difference(clean().image.get(), decode(plain).get()), "") << "the damage must bite";
      MessageLog log;
      ImagePtr decoded = decode(damaged, correcting(), &log);
      EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
      EXPECT_EQ(damaged, p.bytes) << "repaired in place";
      const std::string report = "- " + std::to_string(count) + " symbol errors corrected (Ps=";
      EXPECT_EQ(count_containing(log.infos, "symbol errors corrected"), 1u);
      EXPECT_EQ(count_containing(log.infos, report), 1u) << report;
      EXPECT_EQ(count_containing(log.infos, "unrecoverable"), 0u);
    }
  }
}

TEST(EpbCorrection, RepairReportGivesTheSymbolErrorRate) {
  const protected_codestream p = protect(clean().codestream, {1, 1, -1});
  std::vector<uint8_t> damaged = p.bytes;
  damage(damaged, 8, 1);
  MessageLog log;
  ASSERT_TRUE(decode(damaged, correcting(), &log));
  const double rate = 1.0 / static_cast<double>(p.epbs[0].pre_length + 13 + p.epbs[0].post_length);
  char text[64];
  std::snprintf(text, sizeof text, "- 1 symbol errors corrected (Ps=%.1e)\n", rate);
  EXPECT_TRUE(any_message_contains(log.infos, text)) << text;
}

TEST(EpbCorrection, MainHeaderDamagedBeyondRepairSwitchesCorrectionOff) {
  // t + 1 = 49 of the main-header EPB's pre parity bytes changed: its only
  // codeword cannot be corrected, and the codestream is read as it is.
  const protected_codestream p = protect(clean().codestream, {1, 1, -1});
  std::vector<uint8_t> damaged = p.bytes;
  damage(damaged, p.epbs[0].parity_start(), 49);
  const std::vector<uint8_t> before = damaged;
  MessageLog log;
  ImagePtr decoded = decode(damaged, correcting(), &log);
  EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
  EXPECT_TRUE(any_message_contains(log.warnings, "Couldn't find the MH EPB: disabling JPWL\n"));
  EXPECT_EQ(damaged, before) << "nothing written";
  EXPECT_EQ(count_containing(log.infos, "EPB("), p.epbs.size()) << "the segments are only reported";
}

TEST(EpbCorrection, CodestreamWithoutEpbsIsReadPlainly) {
  std::vector<uint8_t> bytes = clean().codestream;
  MessageLog log;
  ImagePtr decoded = decode(bytes, correcting(), &log);
  EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
  EXPECT_EQ(count_containing(log.warnings, "Couldn't find the MH EPB: disabling JPWL\n"), 1u);
  EXPECT_EQ(bytes, clean().codestream);
}

TEST(EpbCorrection, FailedHandlerCorrectionGoesOnAfterTheSegment) {
  // The packet EPB's own codeword (RS(40,13), t = 13) gets 14 changed parity
  // bytes: it cannot be corrected, the reader says so and reads on after it.
  const protected_codestream p = protect(clean().codestream, {1, 1, 40});
  std::vector<uint8_t> damaged = p.bytes;
  damage(damaged, p.epbs[2].parity_start(), 14);
  MessageLog log;
  ImagePtr decoded = decode(damaged, correcting(), &log);
  EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
  EXPECT_EQ(count_containing(log.errors, "JPWL correction could not be performed\n"), 1u);
}

TEST(EpbCorrection, PostDataBeyondRepairAreReported) {
  struct Case {
    const char *name;
    protection spec;
    int count;
    const char *warning;
  } cases[] = {
      {"17 bytes in one RS(64,32) codeword", {64, 1, -1}, 17, nullptr},
      {"a byte under CRC-32", {32, 1, -1}, 1, "- CRC is KO (r="},
      {"a byte under CRC-16", {16, 1, -1}, 1, "- CRC is KO (r="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const protected_codestream p = protect(clean().codestream, c.spec);
    std::vector<uint8_t> damaged = p.bytes;
    damage(damaged, p.epbs[0].post_start + 9, c.count);
    MessageLog log;
    decode(damaged, correcting(), &log);
    EXPECT_EQ(c.warning != nullptr && any_message_contains(log.warnings, c.warning), c.warning != nullptr);
    EXPECT_GE(count_containing(log.infos, "- there were unrecoverable errors\n"), 1u);
  }
}

TEST(EpbCorrection, ReedSolomonPostCodeOf32BytesOrLessFailsTheDecode) {
  for (uint32_t n : {32u, 20u}) {
    SCOPED_TRACE(n);
    protected_codestream p = protect(clean().codestream, {1, 1, -1});
    const epb_fixture::epb &e = p.epbs[0];
    epb_fixture::put_be(p.bytes, e.position + 9, 0x20000020u + n * 256u, 4);
    epb_fixture::encode_with(e.pre, &p.bytes[e.position - e.pre_length], e.pre_length + 13, &p.bytes[e.parity_start()]);
    testing::internal::CaptureStdout();
    ImagePtr decoded = decode(p.bytes, correcting());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KK must be less than 2**MM - 1\n");
    EXPECT_FALSE(decoded);
  }
}

TEST(EpbCorrection, EachCodestreamOfOneDecoderStartsAfresh) {
  // Both codestreams are damaged in SIZ: the second is searched for its
  // main-header EPB as the first was, and repaired before SIZ is read.
  const protected_codestream p = protect(clean().codestream, {1, 1, -1});
  std::vector<uint8_t> first = p.bytes;
  damage(first, 12, 2);
  std::vector<uint8_t> second = p.bytes;
  damage(second, 8, 3);
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  params.jpwl_correct = 1;
  MessageLog log;
  const decompressor_handle codec(tkw_create_decompressor(TKW_CODEC_J2K));
  log.attach(codec.get());
  for (std::vector<uint8_t> *bytes : {&first, &second}) {
    tkw_setup_decoder(codec.get(), &params);
    const stream_handle stream(tkw_open_stream(codec.get(), bytes->data(), static_cast<int32_t>(bytes->size())));
    ImagePtr decoded(tkw_decode(codec.get(), stream.get()));
    EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
    EXPECT_EQ(*bytes, p.bytes);
  }
}

// A decompressor set up with correction and handed a protected codestream,
// for calling the EPB correction directly.
struct CorrectingDecoder {
  MessageLog log;
  std::vector<uint8_t> bytes;
  decompressor_handle codec{tkw_create_decompressor(TKW_CODEC_J2K)};
  stream_handle stream;

  explicit CorrectingDecoder(std::vector<uint8_t> data) : bytes(std::move(data)) {
    tkw_decoder_params params;
    tkw_set_default_decoder_parameters(&params);
    params.jpwl_correct = 1;
    log.attach(codec.get());
    tkw_setup_decoder(codec.get(), &params);
    stream.reset(tkw_open_stream(codec.get(), bytes.data(), static_cast<int32_t>(bytes.size())));
    codec->j2k->stream = stream.get();
    jpwl_decoder_start(codec->j2k);
  }
  int correct(int32_t position, int type, int32_t pre_length) {
    return jpwl_correct_epb_chain(codec->j2k, position, type, pre_length, -1, nullptr);
  }
};

TEST(EpbCorrection, EpbsThatCannotBeProcessedAreRefusedWithoutWriting) {
  const protected_codestream p = protect(clean().codestream, {1, 1, -1});
  const auto main_epb = static_cast<int32_t>(p.epbs[0].position);
  const auto pre = static_cast<int32_t>(p.epbs[0].pre_length);
  const auto end = static_cast<int32_t>(p.bytes.size());
  struct Case {
    const char *name;
    int32_t position;
    int type;
    int32_t pre_length;
    const char *error;
  } cases[] = {
      {"automatic type", main_epb, JPWL_EPB_AUTOMATIC, pre, "Auto. setup not yet implemented\n"},
      {"unknown type", main_epb, 7, pre, "Unknown expected EPB type\n"},
      {"pre data before the codestream", main_epb, JPWL_EPB_MAIN_HEADER, main_epb + 1, nullptr},
      {"parity past the end", end - 20, JPWL_EPB_OTHER, 0, nullptr},
      {"beyond the end", end + 5, JPWL_EPB_OTHER, 0, nullptr},
      {"no EPB there", main_epb + 1, JPWL_EPB_OTHER, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CorrectingDecoder decoder(p.bytes);
    stream_seek(decoder.stream.get(), 7);
    EXPECT_EQ(decoder.correct(c.position, c.type, c.pre_length), 0);
    EXPECT_EQ(decoder.bytes, p.bytes);
    EXPECT_EQ(tkw_get_stream_position(decoder.stream.get()), 7) << "the position is kept";
    EXPECT_EQ(c.error != nullptr && any_message_contains(decoder.log.errors, c.error), c.error != nullptr);
  }
  CorrectingDecoder decoder(p.bytes);
  EXPECT_EQ(decoder.correct(main_epb, JPWL_EPB_MAIN_HEADER, pre), 1) << "the EPB itself";
}

// ---------------------------------------------------------------- EPC, ESD, RED

// The clean codestream with a segment inserted right after SIZ.
std::vector<uint8_t> with_segment_after_siz(const std::vector<uint8_t> &segment) {
  std::vector<uint8_t> bytes = clean().codestream;
  const size_t after_siz = static_cast<size_t>(be16_at(bytes, 4)) + 4;
  bytes.insert(bytes.begin() + static_cast<long>(after_siz), segment.begin(), segment.end());
  return bytes;
}

std::vector<uint8_t> epc_segment(uint32_t dl, uint8_t pepc) {
  std::vector<uint8_t> epc{0xFF,
                           0x68,
                           0x00,
                           0x09,
                           0,
                           0,
                           static_cast<uint8_t>(dl >> 24),
                           static_cast<uint8_t>(dl >> 16),
                           static_cast<uint8_t>(dl >> 8),
                           static_cast<uint8_t>(dl),
                           pepc};
  uint16_t crc = 0;
  for (size_t i = 0; i < epc.size(); ++i)
    if (i < 4 || i >= 6) crc16_update_byte(&crc, epc[i]);
  epc[4] = static_cast<uint8_t>(crc >> 8);
  epc[5] = static_cast<uint8_t>(crc);
  return epc;
}

TEST(ProtectionSegments, AreReportedAndPassedOver) {
  std::vector<uint8_t> damaged_epc = epc_segment(1234, 0x50);
  damaged_epc[8] ^= 1;
  struct Case {
    std::vector<uint8_t> segment;
    const char *report;
  } cases[] = {
      {epc_segment(1234, 0x50), "EPC(51,9): crc-ok, DL=1234, esd  , epb\n"},
      {epc_segment(99, 0x20), "EPC(51,9): crc-ok, DL=99 , red \n"},
      {damaged_epc, "EPC(51,9): crc-ko, DL=1490, esd  , epb\n"},
      {{0xFF, 0x67, 0x00, 0x06, 0x02, 0x4D, 0x01, 0x02}, "ESD(51): c2, br, mse, 2Bs, 2Ba, avgc\n"},
      {{0xFF, 0x67, 0x00, 0x04, 0x00, 0xF2}, "ESD(51): c0, res, tse, 1Bs, 4Ba, \n"},
      {{0xFF, 0x69, 0x00, 0x05, 0x9B, 0xAA, 0xBB}, "RED(51): pr, 3c, 4Ba, errs\n"},
      {{0xFF, 0x69, 0x00, 0x03, 0x28}, "RED(51): p, 5c, 2Ba, free\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.report);
    for (int correct : {0, 1}) {
      std::vector<uint8_t> bytes = with_segment_after_siz(c.segment);
      MessageLog log;
      DecodeOptions options;
      options.correct = correct;
      ImagePtr decoded = decode(bytes, options, &log);
      EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
      EXPECT_TRUE(any_message_contains(log.infos, c.report));
    }
  }
}

TEST(ProtectionSegments, ShorterThanTheirFieldsFailTheDecode) {
  struct Case {
    std::vector<uint8_t> segment;
    const char *name;
  } cases[] = {
      {{0xFF, 0x68, 0x00, 0x08, 0, 0, 0, 0, 0, 0}, "EPC"},
      {{0xFF, 0x67, 0x00, 0x03, 0x02}, "ESD"},
      {{0xFF, 0x69, 0x00, 0x02}, "RED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int correct : {0, 1}) {
      MessageLog log;
      DecodeOptions options;
      options.correct = correct;
      std::vector<uint8_t> bytes = with_segment_after_siz(c.segment);
      EXPECT_EQ(decode(bytes, options, &log), nullptr);
      EXPECT_TRUE(any_message_contains(log.errors, std::string("Error reading ") + c.name + " segment"));
    }
  }
}

// ---------------------------------------------------------------- hostile bytes

// Random flips and truncations of protected and unprotected codestreams,
// decoded with correction: every decode ends, without a fault (the sanitizer
// build checks every access).
// The clean image protected by the library's own protection pass, set as
// twcompress -W h,s,p sets it: the main header, the tile-part headers and
// the packets with the predefined codes, and ESDs.
std::vector<uint8_t> writer_protected() {
  bool accepted = false;
  const auto encoded = encode_image(
      clean().image.get(),
      [&](tkw_encoder_params &p) { accepted = apply_options(p, "-t 16,16 -W h,s,p", clean().image.get()); }, true);
  return accepted ? encoded->bytes : std::vector<uint8_t>{};
}

TEST(EpbCorrection, WriterProtectedCodestreamDecodesAsTheClean) {
  std::vector<uint8_t> bytes = writer_protected();
  ASSERT_FALSE(bytes.empty());
  MessageLog log;
  EXPECT_EQ(image_difference(clean().image.get(), decode(bytes, correcting(), &log).get()), "");
  EXPECT_TRUE(any_message_contains(log.infos, "ESD("));
  EXPECT_TRUE(any_message_contains(log.infos, "EPC("));
  EXPECT_EQ(count_containing(log.infos, "symbol errors corrected"), 0u);
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
}

TEST(EpbCorrection, RandomDamageNeverFaults) {
  const std::vector<std::vector<uint8_t>> sources = {clean().codestream, protect(clean().codestream, {1, 1, 1}).bytes,
                                                     protect(clean().codestream, {16, 37, 128}).bytes,
                                                     protect(clean().codestream, {0, 32, 1}).bytes, writer_protected()};
  std::mt19937 random(2026);
  for (const std::vector<uint8_t> &source : sources) {
    for (int trial = 0; trial < 120; ++trial) {
      std::vector<uint8_t> bytes = source;
      // Every other trial hits the headers and their EPBs only.
      const size_t reach = trial % 2 == 0 ? bytes.size() : std::min<size_t>(bytes.size(), 400);
      const int flips = 1 + static_cast<int>(random() % 40);
      for (int i = 0; i < flips; ++i) bytes[random() % reach] ^= static_cast<uint8_t>(1 + random() % 255);
      if (trial % 3 == 0) bytes.resize(1 + random() % bytes.size());
      MessageLog log;
      decode(bytes, correcting(), &log);
    }
  }
}

// Whether the decoded image holds the clean samples of the first three of
// its four 16 x 16 tiles.
bool first_three_tiles_match(const tkw_image *decoded) {
  const tkw_image *image = clean().image.get();
  if (decoded == nullptr || decoded->numcomps != image->numcomps) return false;
  for (int c = 0; c < image->numcomps; ++c) {
    const tkw_image_comp &want = image->components[c];
    const tkw_image_comp &got = decoded->components[c];
    if (got.width != want.width || got.height != want.height || got.samples == nullptr) return false;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x)
        if ((x < 16 || y < 16) && got.samples[y * want.width + x] != want.samples[y * want.width + x]) return false;
  }
  return true;
}

// An EPB cut short by the end of the data, at every length of its 13 header
// bytes and into its parity, read with correction off and on: no read leaves
// the codestream (the sanitizer build checks every access), a cut main-header
// EPB leaves no tile to decode, and a cut in the last tile-part keeps the
// tiles before it.
TEST(EpbCorrection, EpbCutShortAtTheEndOfTheData) {
  const protected_codestream p = protect(clean().codestream, {1, 1, 40});
  const size_t count = p.epbs.size();
  struct Case {
    const char *name;
    size_t epb;
    bool tiles_before_it;
  } cases[] = {
      {"main-header EPB", 0, false},
      {"last tile-part's first EPB", count - 2, true},
      {"last tile-part's packet EPB", count - 1, true},
  };
  for (const Case &c : cases) {
    for (size_t kept : {1, 2, 3, 4, 5, 8, 9, 12, 13, 20}) {
      for (int correct : {0, 1}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << kept << " bytes kept, correction " << correct);
        std::vector<uint8_t> bytes(p.bytes.begin(), p.bytes.begin() + static_cast<long>(p.epbs[c.epb].position + kept));
        DecodeOptions options;
        options.correct = correct;
        MessageLog log;
        ImagePtr decoded = decode(bytes, options, &log);
        if (c.tiles_before_it)
          EXPECT_TRUE(first_three_tiles_match(decoded.get()));
        else
          EXPECT_EQ(decoded, nullptr);
      }
    }
  }
}

// A main header whose EPB is followed by count more EPBs, each the latest of
// its chain with a CRC-16 over everything up to the end of the codestream:
// their post data overlap, so checking each in full would take work growing
// with count times the length.
std::vector<uint8_t> overlapping_epbs(int count) {
  const std::vector<uint8_t> base = protect(clean().codestream, {0, 0, -1}).bytes;
  const size_t main_epb_end = static_cast<size_t>(be16_at(base, 4)) + 4 + 2 + be16_at(base, be16_at(base, 4) + 6);
  std::vector<uint8_t> bytes(base.begin(), base.begin() + static_cast<long>(main_epb_end));
  std::vector<epb_fixture::epb> added(static_cast<size_t>(count));
  for (epb_fixture::epb &e : added) {
    e.pre_length = 51;
    e.pre = epb_fixture::MAIN_HEADER_CODE;
    e.method = 16;
    e.depb = 0x40;
    epb_fixture::append_epb(bytes, e);
  }
  bytes.insert(bytes.end(), base.begin() + static_cast<long>(main_epb_end), base.end());
  for (const epb_fixture::epb &e : added) {
    epb_fixture::put_be(bytes, e.position + 5, static_cast<uint32_t>(51 + 13 + bytes.size() - e.position - e.segment),
                        4);
    epb_fixture::encode_with(e.pre, &bytes[e.position - 51], 64, &bytes[e.parity_start()]);
  }
  return bytes;
}

TEST(EpbCorrection, OverlappingPostDataAreCheckedWithinABoundedAllowance) {
  std::vector<uint8_t> bytes = overlapping_epbs(100);
  MessageLog log;
  ImagePtr decoded = decode(bytes, correcting(), &log);
  EXPECT_EQ(image_difference(clean().image.get(), decoded.get()), "");
  EXPECT_EQ(count_containing(log.infos, "EPB("), 101u + 1 + 2 * 4);
  const size_t checked = count_containing(log.infos, "- CRC is OK") + count_containing(log.warnings, "- CRC is KO");
  EXPECT_GT(checked, 0u);
  EXPECT_LT(checked, 20u) << "at most about four codestream lengths are checked";
}

}  // namespace
