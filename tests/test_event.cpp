#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "event.h"
#include "tarnwick.h"
#include "test_support.h"

namespace {

struct CodecFixture : testing::Test {
  tkw_codec *codec = tkw_create_decompressor(TKW_CODEC_J2K);
  MessageLog log;
  void SetUp() override { ASSERT_NE(codec, nullptr); }
  void TearDown() override { tkw_destroy_decompressor(codec); }
};

using Messages = CodecFixture;

}  // namespace

TEST_F(Messages, NoHandlersDropEverything) { EXPECT_EQ(event_message(codec, TKW_EVENT_ERROR, "lost\n"), 0); }

TEST_F(Messages, LevelsPickTheirHandler) {
  log.attach(codec);
  struct Case {
    int type;
    int result;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 0}, Case{4, 1}, Case{8, 0}})
    EXPECT_EQ(event_message(codec, c.type, "level %d\n", c.type), c.result) << "type " << c.type;
  EXPECT_EQ(log.errors, std::vector<std::string>{"level 1\n"});
  EXPECT_EQ(log.warnings, std::vector<std::string>{"level 2\n"});
  EXPECT_EQ(log.infos, std::vector<std::string>{"level 4\n"});
}

TEST_F(Messages, OnlyTheErrorHandlerSet) {
  log.handlers.warning_handler = nullptr;
  log.handlers.info_handler = nullptr;
  log.attach(codec);
  EXPECT_EQ(event_message(codec, TKW_EVENT_ERROR, "e"), 1);
  EXPECT_EQ(event_message(codec, TKW_EVENT_WARNING, "w"), 0);
  EXPECT_EQ(event_message(codec, TKW_EVENT_INFO, "i"), 0);
  EXPECT_EQ(log.errors.size(), 1u);
}

TEST_F(Messages, TextsOfMoreThan511CharactersAreDroppedWhole) {
  log.attach(codec);
  const std::string fits(511, 'a'), too_long(512, 'b');
  EXPECT_EQ(event_message(codec, TKW_EVENT_ERROR, "%s", fits.c_str()), 1);
  EXPECT_EQ(event_message(codec, TKW_EVENT_ERROR, "%s", too_long.c_str()), 0);
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], fits);
}

TEST_F(Messages, NullFormatIsDeliveredAsNothing) {
  log.attach(codec);
  EXPECT_EQ(event_message(codec, TKW_EVENT_ERROR, nullptr), 1);
  EXPECT_TRUE(log.errors.empty());
}

TEST_F(Messages, HandlerRecordIsKeptByPointer) {
  MessageLog other;
  EXPECT_EQ(tkw_set_event_handlers(codec, &log.handlers, &log), nullptr);
  EXPECT_EQ(tkw_set_event_handlers(codec, &log.handlers, &other), &log.handlers);
  EXPECT_EQ(tkw_set_event_handlers(nullptr, &log.handlers, &log), nullptr);
  // The client data now points at `other`; changing the record redirects at once.
  event_message(codec, TKW_EVENT_WARNING, "first");
  log.handlers.warning_handler = nullptr;
  EXPECT_EQ(event_message(codec, TKW_EVENT_WARNING, "second"), 0);
  EXPECT_EQ(other.warnings, std::vector<std::string>{"first"});
  EXPECT_TRUE(log.warnings.empty());
  tkw_set_event_handlers(codec, nullptr, nullptr);
  EXPECT_EQ(event_message(codec, TKW_EVENT_ERROR, "gone"), 0);
}

// The six-decimal text of a value is the one "%f" gives: at ties of the
// exact binary value (which round to even), next to them, at the smallest
// and largest values, at carries into the whole part, and over random
// values of every scale a timing line can show.
TEST(FixedSix, MatchesTheFormattedText) {
  const auto printed = [](double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return std::string(text);
  };
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0 / 128,
                                3.0 / 128,
                                5.0 / 128,
                                0.5 + 1.0 / 128,
                                std::nextafter(1.0 / 128, 0.0),
                                std::nextafter(1.0 / 128, 1.0),
                                0.0000005,
                                0.0000015,
                                0.0000025,
                                0.9999995,
                                9.9999999,
                                999999.9999995,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::nextafter(1e12, 0.0),
                                1e12,
                                -2.5,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 random(7);
  for (int scale = -30; scale <= 40; ++scale)
    for (int k = 0; k < 200; ++k)
      values.push_back(std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(random), scale));
  for (const double v : values) EXPECT_EQ(std::string(event_fixed_six(v).text), printed(v)) << v;
}

// Formats of plain %d and %s conversions are written without the C library's
// parser: the delivered text is the one snprintf gives, at the integer
// limits, with a null string, with %% and next to the 511-character limit,
// and formats with any other conversion still go through the C library.
TEST_F(Messages, PlainConversionsGiveTheFormattedText) {
  log.attach(codec);
  struct Case {
    const char *format;
    int first;
    const char *text;
    int second;
  };
  const std::string long_text(498, 'x');
  const Case cases[] = {
      {"tile %d of %s %d\n", 1, "65535", 2},
      {"%d%s%d", 0, "", -1},
      {"%d / %s / %d\n", INT_MIN, "-", INT_MAX},
      {"100%% %d %s%%%d", -7, "done", 42},
      {"%d %s %d", 5, nullptr, 6},
      {"%d:%s:%d", 1234567890, long_text.c_str(), 1},  // 511 characters: fits
      {"%d:%s:%d", 1234567890, long_text.c_str(), 12},  // 512: dropped
      {"%d %s %.3d", 1, "three digits", 7},
      {"%5d|%s|%x\n", 42, "width", 255},
  };
  for (const Case &c : cases) {
    log.errors.clear();
    char expected[1024];
    const int needed = std::snprintf(expected, sizeof expected, c.format, c.first, c.text, c.second);
    const int delivered = event_message(codec, TKW_EVENT_ERROR, c.format, c.first, c.text, c.second);
    EXPECT_EQ(delivered, needed < 512 ? 1 : 0) << c.format;
    const std::vector<std::string> texts = needed < 512 ? std::vector<std::string>{expected} : std::vector<std::string>{};
    EXPECT_EQ(log.errors, texts) << c.format;
  }
}
