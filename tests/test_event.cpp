#include <gtest/gtest.h>

#include <string>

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
