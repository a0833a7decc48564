// The built binary's start-up failures, seen as a user sees them.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

struct FatalCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> extraArgs;
  const char* wantLine;
};

TEST(Binary, FatalStartUpLines) {
  const char* token =
      "BOT_TOKEN required (create a bot in the Korvamesh store)\n";
  const char* channel =
      "CHANNEL_ID required (the channel to post free games to)\n";
  const FatalCase cases[] = {
      {"nothing set", {}, {}, token},
      {"token empty", {"BOT_TOKEN=", "CHANNEL_ID=1"}, {}, token},
      {"token in lower case", {"bot_token=x", "CHANNEL_ID=1"}, {}, token},
      {"first of two entries counts",
       {"BOT_TOKEN=", "BOT_TOKEN=x", "CHANNEL_ID=1"},
       {},
       token},
      {"channel unset", {"BOT_TOKEN=x"}, {}, channel},
      {"channel empty", {"BOT_TOKEN=x", "CHANNEL_ID="}, {}, channel},
      {"arguments ignored", {}, {"--help", "BOT_TOKEN=x"}, token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{TARNWICK_BINARY};
    argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProcessResult r = runProcess(argv, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(stripLogPrefixes(r.stderrText), c.wantLine);
    EXPECT_EQ(r.stderrText.size(), 20 + strlen(c.wantLine));
  }
}

}  // namespace
