#include "log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    if (const char* old = getenv("TZ")) saved_ = old, hadValue_ = true;
    if (value) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ~ScopedTZ() {
    if (hadValue_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadValue_ = false;
};

TEST(FormatFixed2, RoundsExactBinaryValueHalfToEven) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {0.125, "0.12"},     // exactly halfway: even digit
      {0.375, "0.38"},     // exactly halfway: even digit
      {2.675, "2.67"},     // held slightly below 2.675
      {99.995, "100.00"},  // held slightly above; the carry runs through
      {0.0, "0.00"},
      {0.01, "0.01"},
      {-19.99, "-19.99"},
      {1234567.89, "1234567.89"},
      {9223372036854775807.0 / 100.0, "92233720368547760.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFixed2(c.value), c.want);
  }
}

TEST(LogRender, SpacingOfTheThreeForms) {
  Error err{"steam api", "timed out"};
  Error other{"second", ""};

  EXPECT_EQ(logging::renderLine({"Polling Steam for free games..."}),
            "Polling Steam for free games...");
  EXPECT_EQ(logging::renderLine({"fetch error:", err}),
            "fetch error: steam api: timed out");
  // An operand's line feed is text, at the end too; renderEntry escapes it.
  EXPECT_EQ(logging::renderLine({"ends\n"}), "ends\n");

  EXPECT_EQ(logging::renderFatal({"dial:", err}), "dial:steam api: timed out");
  EXPECT_EQ(logging::renderFatal({"a", "b"}), "ab");
  EXPECT_EQ(logging::renderFatal({err, other}), "steam api: timed out second");
  EXPECT_EQ(logging::renderFatal({"x", err, other, "y"}),
            "xsteam api: timed out secondy");
}

TEST(LogRender, FormatConversions) {
  EXPECT_EQ(logging::renderFormat("Posted: %s (was $%.2f, now FREE)",
                                  {"100% Orange\nJuice", 999 / 100.0}),
            "Posted: 100% Orange\nJuice (was $9.99, now FREE)");
  EXPECT_EQ(logging::renderFormat("Posted %d new free games", {int64_t{1}}),
            "Posted 1 new free games");
  EXPECT_EQ(logging::renderFormat("%d", {INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(logging::renderFormat("Tarnwick bot connecting to %s", {"u\n"}),
            "Tarnwick bot connecting to u\n");
  // The format's own last line feed ends the entry and is no text; only
  // one is taken.
  EXPECT_EQ(logging::renderFormat("Posted %d new free games\n", {7}),
            "Posted 7 new free games");
  EXPECT_EQ(logging::renderFormat("%s\n\n", {"a\n"}), "a\n\n");
}

TEST(LogEntry, PrefixInUTCWhenTZIsEmpty) {
  ScopedTZ tz("");
  // 2024-03-05 07:08:09 UTC: every field below ten gets its leading zero.
  EXPECT_EQ(logging::renderEntry(1709622489, "hello"),
            "2024/03/05 07:08:09 hello\n");
  // Every entry ends with exactly one line feed of its own; a line feed at
  // the end of the text is text.
  EXPECT_EQ(logging::renderEntry(1709622489, "x\n"),
            "2024/03/05 07:08:09 x\\n\n");
  EXPECT_EQ(logging::renderEntry(1709622489, ""), "2024/03/05 07:08:09 \n");
  // The last second of a year.
  EXPECT_EQ(logging::renderEntry(1704067199, "y"), "2023/12/31 23:59:59 y\n");
}

TEST(LogEntry, NamedZoneFollowsDaylightSaving) {
  ScopedTZ tz("Europe/Berlin");
  // 2024-03-31 00:59:59 UTC is 01:59:59 CET; one second later it is 03:00:00
  // CEST.
  EXPECT_EQ(logging::renderEntry(1711846799, "a"), "2024/03/31 01:59:59 a\n");
  EXPECT_EQ(logging::renderEntry(1711846800, "b"), "2024/03/31 03:00:00 b\n");
}

// Texts from outside cannot end the line early or reach the terminal as
// control sequences: every byte below 0x20 and DEL is escaped, nothing else.
TEST(LogEntry, EscapesControlBytes) {
  ScopedTZ tz("");
  const struct {
    std::string text;
    const char* want;  // after "2024/03/05 07:08:09 ", before the line feed
  } cases[] = {
      {"x\n2030/01/01 00:00:00 Posted: Forged",
       "x\\n2030/01/01 00:00:00 Posted: Forged"},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"\n\n", "\\n\\n"},
      // Kept as they are: printable ASCII, a backslash, bytes from 0x80 up
      // (UTF-8 and ill-formed alike).
      {" ~\\n \\x1b", " ~\\n \\x1b"},
      {"\u00e9\U0001F3AE \x80\x9b\xff", "\u00e9\U0001F3AE \x80\x9b\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(logging::renderEntry(1709622489, c.text),
              std::string("2024/03/05 07:08:09 ") + c.want + "\n");
  }
}

TEST(LogEntry, UnknownZoneIsUTC) {
  ScopedTZ tz("No/Such_Zone");
  EXPECT_EQ(logging::renderEntry(1709622489, "z"), "2024/03/05 07:08:09 z\n");
}

TEST(LogWrite, EntriesOfTwoThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Entries far larger than a pipe's buffer force partial writes.
  const std::string a = std::string(200000, 'a') + "\n";
  const std::string b = std::string(200000, 'b') + "\n";
  const int perThread = 20;

  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, n);
  });
  std::thread ta([&] {
    for (int i = 0; i < perThread; ++i) logging::writeEntry(fds[1], a);
  });
  std::thread tb([&] {
    for (int i = 0; i < perThread; ++i) logging::writeEntry(fds[1], b);
  });
  ta.join();
  tb.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  ASSERT_EQ(collected.size(), 2 * perThread * a.size());
  for (size_t pos = 0; pos < collected.size(); pos += a.size()) {
    std::string_view entry(collected.data() + pos, a.size());
    EXPECT_TRUE(entry == a || entry == b) << "entry " << pos / a.size();
  }
}

TEST(LogWrite, WaitsWhileANonBlockingPipeIsFull) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'f');
  for (;;) {
    ssize_t n = write(fds[1], chunk.data(), chunk.size());
    if (n < 0) break;
    filler.append(chunk, 0, static_cast<size_t>(n));
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  // The pipe is full when the writer starts, and the entry is many times
  // its capacity: the writer meets a full pipe whatever the reader does.
  const std::string entry = std::string(16 * filler.size(), 'e') + "\n";

  std::thread writer([&] { logging::writeEntry(fds[1], entry); });
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, n);
  });
  writer.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  ASSERT_EQ(collected.size(), filler.size() + entry.size());
  EXPECT_TRUE(collected == filler + entry);
}

TEST(LogWrite, ClosedStandardErrorPipeEndsProcessBySIGPIPE) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    logLine({"nobody reads this"});
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
