#include "schedule.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

MonoTime at(int64_t ns) { return MonoTime(nanoseconds(ns)); }

std::string show(MonoTime t) {
  return t == MonoTime::max() ? "max"
                              : std::to_string(t.time_since_epoch().count());
}

// The worked example, with creation instant C = 1000 and interval I = 100:
// each row is one wait, beginning where the previous poll ended.
TEST(PlanTick, KeepsOnePendingTickAndThePhase) {
  const MonoTime created = at(1000);
  const nanoseconds interval(100);
  const struct {
    const char* label;
    std::vector<int64_t> waitBegins;  // one wait after another
    std::vector<int64_t> wantReturn;
    std::vector<int64_t> wantDue;
  } cases[] = {
      {"polls ending in time keep to the grid",
       {1000, 1130, 1200},
       {1100, 1200, 1300},
       {1100, 1200, 1300}},
      {"a poll of 2.5 I, then one ending before C + 4I",
       {1000, 1350, 1380},
       {1100, 1350, 1400},
       {1100, 1200, 1400}},
      {"a poll of 2.5 I, then one running until C + 4.2I",
       {1000, 1350, 1420, 1450},
       {1100, 1350, 1420, 1500},
       {1100, 1200, 1400, 1500}},
      {"a wait beginning exactly on a grid instant returns at once",
       {1100, 1200},
       {1100, 1200},
       {1100, 1200}},
      {"a wait beginning on the instant it already got waits a full step",
       {1000, 1100},
       {1100, 1200},
       {1100, 1200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonoTime delivered = created;
    for (size_t i = 0; i < c.waitBegins.size(); ++i) {
      SCOPED_TRACE(i);
      auto tick = planTick(created, interval, delivered, at(c.waitBegins[i]));
      ASSERT_TRUE(tick);
      EXPECT_EQ(show(tick->returnAt), show(at(c.wantReturn[i])));
      EXPECT_EQ(show(tick->due), show(at(c.wantDue[i])));
      delivered = tick->delivered;
    }
  }
}

TEST(NextTickInstant, ClampsAtTheEndOfTheClock) {
  const nanoseconds largest = minutes(153'722'867);
  ASSERT_EQ(largest.count(), 9'223'372'020'000'000'000);
  const struct {
    const char* label;
    int64_t created;
    nanoseconds interval;
    int64_t after;
    const char* want;  // "none": no tick left
  } cases[] = {
      {"largest interval, created early: exact", 10, largest, 10,
       "9223372020000000010"},
      {"largest interval, created after 17 s of uptime", 17'000'000'000,
       largest, 17'000'000'000, "max"},
      {"step past the end", kMax - 5, nanoseconds(10), kMax - 5, "max"},
      {"last step lands on the end", kMax - 10, nanoseconds(5), kMax - 5,
       "max"},
      {"grid beyond the end of an unsigned span", kMin, nanoseconds(1),
       kMax - 1, "max"},
      {"grid from the start of the range", kMin, nanoseconds(1), kMin + 5,
       "-9223372036854775802"},
      {"every instant up to the end delivered", 0, nanoseconds(3), kMax,
       "none"},
      {"before the creation instant: the first tick", 500, nanoseconds(100), 0,
       "600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto next = nextTickInstant(at(c.created), c.interval, at(c.after));
    EXPECT_EQ(next ? show(*next) : "none", c.want);
  }
  // Once the tick at the end has been delivered, none is left.
  auto tick = planTick(at(kMax - 5), nanoseconds(10), at(kMax - 5), at(kMax));
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->delivered, MonoTime::max());
  EXPECT_FALSE(
      planTick(at(kMax - 5), nanoseconds(10), tick->delivered, at(kMax)));
}

// A clock that moves only when someone sleeps on it or a fake poll spends
// time, recording both.
struct FakeRun {
  int64_t now = 1000;
  std::vector<int64_t> pollLengths;  // of the polls in turn
  size_t polls = 0;
  std::vector<std::string> events;

  ScheduleDeps deps() {
    ScheduleDeps d;
    d.poll = [this] {
      events.push_back("poll at " + show(at(now)));
      if (polls < pollLengths.size()) {
        now += pollLengths[polls++];
      } else {
        // Ends the run: past the clock's end the timer has no tick left.
        now = kMax;
      }
    };
    d.startReader = [this] { events.push_back("reader at " + show(at(now))); };
    d.clock.now = [this] { return at(now); };
    d.clock.sleepUntil = [this](MonoTime deadline) {
      events.push_back("sleep until " + show(deadline));
      EXPECT_GT(deadline, at(now));
      now = deadline.time_since_epoch().count();
    };
    return d;
  }
};

TEST(RunSchedule, FirstPollThenTimerThenReaderThenOnePollPerTick) {
  FakeRun run;
  // Interval 60. The first poll outlasts the interval, yet the first tick
  // comes a full interval after it ends (C = 1150). Then: a short poll, a
  // poll of 2.5 intervals, a short one, one of 1.2 intervals, a short one.
  run.pollLengths = {150, 10, 150, 10, 72, 5};
  runScheduleWith(nanoseconds(60), run.deps());
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            "poll at 1000",
                            "reader at 1150",
                            "sleep until 1210",
                            "poll at 1210",
                            "sleep until 1270",
                            "poll at 1270",
                            // 1330 and 1390 passed meanwhile: one poll.
                            "poll at 1420",
                            "sleep until 1450",
                            "poll at 1450",
                            // 1510 passed meanwhile.
                            "poll at 1522",
                            "sleep until 1570",
                            "poll at 1570",
                            // The pending tick at the clock's end.
                            "poll at max",
                        }));
}

// waitTick on the real clock, on a thread of its own, so that a wait that
// sleeps far too long fails the test within seconds instead of hanging it.
// A wait still blocked after `limit` is left to sleep on; it owns its share
// of the ticker.
std::optional<MonoTime> waitTickWithin(
    std::shared_ptr<Ticker> ticker, milliseconds limit = milliseconds(5000)) {
  auto result = std::make_shared<std::promise<std::optional<MonoTime>>>();
  std::future<std::optional<MonoTime>> done = result->get_future();
  std::thread([ticker, result] {
    result->set_value(waitTick(*ticker));
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "waitTick still blocked after " << limit.count() << " ms";
    return std::nullopt;
  }
  return done.get();
}

TEST(Ticker, BlocksOnTheMonotonicClockAndFoldsMissedTicks) {
  // Long enough that starting the waiting thread, on a loaded machine and
  // under a sanitizer, does not make the first wait begin after C + 2I.
  const nanoseconds interval = milliseconds(100);
  auto shared =
      std::make_shared<Ticker>(startTicker(monotonicClock(), interval));
  Ticker& ticker = *shared;
  const MonoTime c = ticker.created;

  auto first = waitTickWithin(shared);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, c + interval);
  EXPECT_GE(MonotonicClock::now(), c + interval);

  // Busy past C + 3I: the ticks at C + 2I and C + 3I fold into one.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                milliseconds(250));
  ASSERT_GE(MonotonicClock::now(), c + 3 * interval);
  auto folded = waitTickWithin(shared);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, c + 2 * interval);

  auto next = waitTickWithin(shared);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, c + 4 * interval);
  EXPECT_EQ((*next - c) % interval, nanoseconds(0));
  EXPECT_GE(MonotonicClock::now(), *next);

  stopTicker(ticker);
  EXPECT_FALSE(waitTick(ticker));
}

}  // namespace
