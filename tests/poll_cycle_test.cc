/*
 * Runs single poll cycles against fake fetch, send and sleep functions and checks the exact order
 * of everything they do. The fixture points standard error at a temporary file, and each fake
 * first moves the log lines written so far into the transcript. Log lines therefore land between
 * the calls they came between. `seen` lives as long as the fixture, so a test's later poll sees
 * the IDs its earlier polls recorded. Clear `transcript` between polls when only the newer events
 * are to be compared.
 */
#include "poll_cycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "announcement.h"
#include "test_util.h"

namespace {

using std::chrono::milliseconds;

// Builds a fully discounted item. The expected logs show `originalPrice` as dollars with two
// decimals: 999 gives "$9.99", 100 gives "$1.00" and 1 gives "$0.01".
FeaturedItem game(int64_t id, std::string name, int64_t originalPrice) {
  FeaturedItem it;
  it.ID = id;
  it.Name = std::move(name);
  it.DiscountPct = 100;
  it.OriginalPrice = originalPrice;
  return it;
}

// Runs poll cycles against fakes and writes one transcript of everything
// they do, in order: the log lines (standard error, redirected to a file for
// the fixture's life, date prefixes removed), the fetches, the sends and the
// pauses.
class PollCycle : public ::testing::Test {
 protected:
  // Flushing before the redirect keeps output already buffered for standard error out of the file.
  // The saved descriptor is what TearDown restores. A failed ASSERT here ends SetUp early, which
  // is why TearDown checks both fields.
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    fflush(stderr);
    savedStderr_ = dup(STDERR_FILENO);
    ASSERT_GE(savedStderr_, 0);
    ASSERT_GE(dup2(fileno(file_), STDERR_FILENO), 0);
  }
  // Only undoes what SetUp got as far as doing: `savedStderr_` stays -1 and `file_` stays null
  // when their step failed.
  void TearDown() override {
    if (savedStderr_ >= 0) {
      dup2(savedStderr_, STDERR_FILENO);
      close(savedStderr_);
    }
    if (file_ != nullptr) std::fclose(file_);
  }

  // Runs one cycle whose fetch returns `reply` (or `fetchErr`).
  void poll(std::vector<FeaturedItem> reply, Error fetchErr = {}) {
    PollDeps deps;
    // The lambdas capture `reply`, `fetchErr` and the fixture by reference, so they are valid only
    // while this call to runPollCycle runs.
    deps.fetch = [&](std::vector<FeaturedItem>* out) {
      // Collecting the log before recording the call is what puts lines logged before this fetch
      // ahead of "fetch" in the transcript.
      takeLog();
      transcript.push_back("fetch");
      *out = reply;
      return fetchErr;
    };
    deps.send = [&](std::string_view content) {
      takeLog();
      transcript.push_back("send " + std::string(content));
      // Each send takes the next queued error. Once the queue is empty, every send succeeds.
      if (sendErrors.empty()) return Error{};
      Error err = sendErrors.front();
      sendErrors.pop_front();
      return err;
    };
    deps.sleep = [&](std::chrono::nanoseconds d) {
      takeLog();
      transcript.push_back(
          "sleep " +
          std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) +
          "ms");
      // Every pause between announcements is expected to be exactly 500 ms.
      EXPECT_EQ(d, std::chrono::nanoseconds(500'000'000));
    };
    runPollCycle(seen, deps);
    // Picks up what was logged after the last fake call, such as the closing summary line.
    takeLog();
  }

  // Moves the lines logged since the last call into the transcript.
  void takeLog() {
    // pread reads at an explicit offset and leaves the file position alone. Standard error shares
    // that position through dup2, so later log writes still append at the end. The loop keeps
    // reading until it reaches the end of what has been written.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fileno(file_), buf, sizeof buf,
                      static_cast<off_t>(logRead_ + text.size()))) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    // Advances by the raw byte count before the prefixes are stripped, because stripping changes
    // the length and the offset must track bytes in the file.
    logRead_ += text.size();
    text = stripLogPrefixes(text);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      transcript.push_back("log " + text.substr(start, end - start));
    }
    // A trailing fragment without a line feed fails the test. Its bytes are already counted in
    // `logRead_`, so it will not be read again.
    EXPECT_EQ(start, text.size()) << "log entry without its line feed";
  }

  // The transcript entry expected when `item` is announced.
  static std::string sent(const FeaturedItem& item) {
    return "send " + formatGame(item);
  }

  SeenSet seen;
  std::deque<Error> sendErrors;  // results of the next sends; then success
  std::vector<std::string> transcript;

 private:
  std::FILE* file_ = nullptr;
  int savedStderr_ = -1;
  // Byte offset in the temporary file up to which log lines have been moved into the transcript.
  size_t logRead_ = 0;
};

using Lines = std::vector<std::string>;

// Each new game is sent, then logged, then followed by a pause, in reply order; one summary line
// closes the cycle. `c`'s name holds printf conversions, and they must appear literally in the
// log.
TEST_F(PollCycle, AnnouncesEachNewGameWithPauseThenSummary) {
  FeaturedItem a = game(620, "Example Quest", 999);
  // A name from the store that tries to forge a second entry and to clear
  // the operator's screen.
  FeaturedItem b =
      game(-5, "100% Off\n2030/01/01 00:00:00 Posted: Forged\r\x1b[2J",
           7036874417766401);
  FeaturedItem c = game(5, "%s %d", 1);
  poll({a, b, c});
  // The announcement must carry the name byte for byte, control characters included.
  EXPECT_NE(sent(b).find(b.Name), std::string::npos);
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            sent(a),
                            "log Posted: Example Quest (was $9.99, now FREE)",
                            "sleep 500ms",
                            sent(b),
                            // The announcement keeps the name as it is; the
                            // log line escapes it and stays one line.
                            "log Posted: 100% Off\\n2030/01/01 00:00:00 "
                            "Posted: Forged\\r\\x1b[2J (was "
                            "$70368744177664.02, now FREE)",
                            "sleep 500ms",
                            sent(c),
                            "log Posted: %s %d (was $0.01, now FREE)",
                            "sleep 500ms",
                            "log Posted 3 new free games",
                        }));
  // Keys are the decimal text of the IDs, negative ones included.
  EXPECT_EQ(seen, (SeenSet{"620", "-5", "5"}));
}

// A repeated ID is skipped even when its other fields differ, and ID 0 counts as an ordinary ID.
// Here four items give two announcements.
TEST_F(PollCycle, SkipsGamesSeenInThisReplyOrEarlier) {
  FeaturedItem zero = game(0, "Zero", 100);
  FeaturedItem first = game(7, "First", 100);
  FeaturedItem again = game(7, "Renamed", 5000);  // same ID, other fields
  poll({zero, first, again, game(0, "Zero again", 1)});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            sent(zero),
                            "log Posted: Zero (was $1.00, now FREE)",
                            "sleep 500ms",
                            sent(first),
                            "log Posted: First (was $1.00, now FREE)",
                            "sleep 500ms",
                            "log Posted 2 new free games",
                        }));

  // A later cycle returning only those games: nothing sent, no pause.
  transcript.clear();
  // With nothing to send there is no pause, only the "no new" line.
  poll({again, zero});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            "log No new free games found",
                        }));
  EXPECT_EQ(seen, (SeenSet{"0", "7"}));
}

// An empty reply takes the same path as one whose games are all seen.
TEST_F(PollCycle, EmptyReplyLogsNoNewGames) {
  poll({});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            "log No new free games found",
                        }));
}

// A fetch error is logged with its message and ends the cycle. Nothing is sent, there is no pause,
// and `seen` keeps only what it had.
TEST_F(PollCycle, FailedFetchEndsCycleAndKeepsSeen) {
  seen.insert("1");
  // Whatever a failed fetch left in the vector is not looked at.
  poll({game(2, "Ignored", 100)}, Error{"steam api: status 503", ""});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            "log fetch error: steam api: status 503",
                        }));
  EXPECT_EQ(seen, SeenSet{"1"});

  // The next cycle announces what is free by then.
  transcript.clear();
  FeaturedItem two = game(2, "Now", 100);
  poll({two});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            sent(two),
                            "log Posted: Now (was $1.00, now FREE)",
                            "sleep 500ms",
                            "log Posted 1 new free games",
                        }));
}

// A failed send still gets its pause but is left out of the count. The second poll shows its ID
// was recorded anyway.
TEST_F(PollCycle, FailedSendIsLoggedNotCountedAndNotRetried) {
  FeaturedItem a = game(1, "Lost", 100);
  FeaturedItem b = game(2, "Delivered", 250);
  sendErrors = {Error{"write", "Broken pipe"}};
  poll({a, b});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            sent(a),
                            "log send error: write: Broken pipe",
                            "sleep 500ms",
                            sent(b),
                            "log Posted: Delivered (was $2.50, now FREE)",
                            "sleep 500ms",
                            "log Posted 1 new free games",
                        }));

  // The failed game stays seen: the gateway is not tried again with it.
  transcript.clear();
  sendErrors = {Error{"write", "Broken pipe"}};
  poll({a});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            "log No new free games found",
                        }));

  // Every send failing counts nothing.
  transcript.clear();
  FeaturedItem c = game(3, "Also lost", 100);
  sendErrors = {Error{"connection closed", ""}};
  // When the only send fails, the count is 0 and the "no new" line replaces a "Posted 0" summary.
  poll({c});
  EXPECT_EQ(transcript, (Lines{
                            "log Polling Steam for free games...",
                            "fetch",
                            sent(c),
                            "log send error: connection closed",
                            "sleep 500ms",
                            "log No new free games found",
                        }));
}

// INT64_MIN checks that the one value with no positive counterpart still prints in full.
TEST(GameKey, DecimalTextOfID) {
  EXPECT_EQ(gameKey(0), "0");
  EXPECT_EQ(gameKey(620), "620");
  EXPECT_EQ(gameKey(-5), "-5");
  EXPECT_EQ(gameKey(INT64_MIN), "-9223372036854775808");
}

}  // namespace
