#include "settings.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

TEST(ParsePollMinutes, Table) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"45", 45},
      {"+5", 5},
      {"007", 7},
      {"1", 1},
      {"0", 30},
      {"-5", 30},
      {"-0", 30},
      {" 5", 30},
      {"5 ", 30},
      {"5\n", 30},
      {"\t5", 30},
      {"1e3", 30},
      {"0x10", 30},
      {"1_2", 30},
      {"1.5", 30},
      {"+", 30},
      {"-", 30},
      {"++5", 30},
      {"+-5", 30},
      {"５", 30},  // a full-width digit
      {"153722867", 153722867},
      // Beyond the supported range: clamped, so the interval in nanoseconds
      // can never overflow.
      {"153722868", 153722867},
      {"9223372036854775807", 153722867},
      // Outside the signed 64-bit range: rejected like a malformed text.
      {"9223372036854775808", 30},
      {"-9223372036854775808", 30},
      {"-99999999999999999999999", 30},
      {"00000000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePollMinutes(c.text), c.want);
  }
}

TEST(LookupEnv, ValueIsEverythingAfterFirstEqualsOfFirstEntry) {
  const char* env[] = {"OTHER=1",
                       "bot_token=lower",
                       "BOT_TOKEN=a=b==c",
                       "BOT_TOKEN=second",
                       "NOVALUE",
                       "EMPTY=",
                       nullptr};
  auto envp = const_cast<char* const*>(env);
  EXPECT_EQ(lookupEnv(envp, "BOT_TOKEN"), "a=b==c");
  EXPECT_EQ(lookupEnv(envp, "bot_token"), "lower");
  EXPECT_EQ(lookupEnv(envp, "Bot_Token"), "");
  EXPECT_EQ(lookupEnv(envp, "NOVALUE"), "");
  EXPECT_EQ(lookupEnv(envp, "EMPTY"), "");
  EXPECT_EQ(lookupEnv(envp, "MISSING"), "");
}

// Reads from a fixed map and records the names asked for.
struct FakeEnv {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> reads;
  EnvLookup lookup() {
    return [this](std::string_view name) -> std::string_view {
      reads.emplace_back(name);
      auto it = values.find(name);
      return it == values.end() ? std::string_view() : it->second;
    };
  }
};

TEST(ReadSettings, AllFourInOrderWithDefaults) {
  FakeEnv env{{{"BOT_TOKEN", " tok "}, {"CHANNEL_ID", " "}}, {}};
  Settings s;
  ASSERT_FALSE(readSettings(env.lookup(), &s));
  EXPECT_EQ(s.botToken, " tok ");  // nothing is trimmed
  EXPECT_EQ(s.host, "localhost:8080");
  EXPECT_EQ(s.channelID, " ");
  EXPECT_EQ(s.pollMinutes, 30);
  EXPECT_EQ(env.reads,
            (std::vector<std::string>{"BOT_TOKEN", "KORVAMESH_HOST",
                                      "CHANNEL_ID", "POLL_MINUTES"}));
}

TEST(ReadSettings, TakesGivenValuesUnchanged) {
  FakeEnv env{{{"BOT_TOKEN", "t"},
               {"KORVAMESH_HOST", "chat.example"},
               {"CHANNEL_ID", "42"},
               {"POLL_MINUTES", "+07"}},
              {}};
  Settings s;
  ASSERT_FALSE(readSettings(env.lookup(), &s));
  EXPECT_EQ(s.host, "chat.example");
  EXPECT_EQ(s.channelID, "42");
  EXPECT_EQ(s.pollMinutes, 7);
}

TEST(ReadSettings, MissingTokenStopsBeforeAnyOtherRead) {
  FakeEnv env{{{"BOT_TOKEN", ""}, {"CHANNEL_ID", "42"}}, {}};
  Settings s;
  Error err = readSettings(env.lookup(), &s);
  EXPECT_EQ(err.message(),
            "BOT_TOKEN required (create a bot in the Korvamesh store)");
  EXPECT_EQ(env.reads, std::vector<std::string>{"BOT_TOKEN"});
}

TEST(ReadSettings, MissingChannelStopsBeforePollMinutes) {
  FakeEnv env{{{"BOT_TOKEN", "t"}, {"POLL_MINUTES", "5"}}, {}};
  Settings s;
  Error err = readSettings(env.lookup(), &s);
  EXPECT_EQ(err.message(),
            "CHANNEL_ID required (the channel to post free games to)");
  EXPECT_EQ(env.reads, (std::vector<std::string>{"BOT_TOKEN", "KORVAMESH_HOST",
                                                 "CHANNEL_ID"}));
}

}  // namespace
