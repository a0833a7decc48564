#include "schedule.h"

#include <time.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "poll_cycle.h"
#include "settings.h"

MonoTime MonotonicClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoTime(std::chrono::seconds(ts.tv_sec) +
                  std::chrono::nanoseconds(ts.tv_nsec));
}

namespace {

void sleepUntilMonotonic(MonoTime deadline) {
  auto sinceZero = deadline.time_since_epoch();
  if (sinceZero.count() < 0) return;  // before the clock's zero: long passed
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceZero);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((sinceZero - secs).count());
  // An absolute deadline: a sleep interrupted by a signal handler resumes
  // towards the same instant without drifting.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
         EINTR) {
  }
}

}  // namespace

TimerClock monotonicClock() {
  return TimerClock{MonotonicClock::now, sleepUntilMonotonic};
}

std::optional<MonoTime> nextTickInstant(MonoTime created,
                                        std::chrono::nanoseconds interval,
                                        MonoTime after) {
  // Unsigned arithmetic throughout: distances between two signed 64-bit
  // instants always fit, and nothing wraps unnoticed.
  using U = uint64_t;
  const U c = static_cast<U>(created.time_since_epoch().count());
  const U a = static_cast<U>(after.time_since_epoch().count());
  const U step = static_cast<U>(interval.count());
  const U room = static_cast<U>(std::numeric_limits<int64_t>::max()) - c;

  // The smallest positive multiple of the interval beyond after - created.
  U offset = step;
  if (after >= created) {
    U passed = a - c;
    U floor = passed - passed % step;
    offset = floor > std::numeric_limits<U>::max() - step
                 ? std::numeric_limits<U>::max()
                 : floor + step;
  }
  MonoTime instant = offset > room ? MonoTime::max()
                                   : MonoTime(std::chrono::nanoseconds(
                                         static_cast<int64_t>(c + offset)));
  if (instant <= after) return std::nullopt;  // after is the clock's end
  return instant;
}

std::optional<TickDelivery> planTick(MonoTime created,
                                     std::chrono::nanoseconds interval,
                                     MonoTime delivered, MonoTime waitBegins) {
  std::optional<MonoTime> due = nextTickInstant(created, interval, delivered);
  if (!due) return std::nullopt;
  if (waitBegins < *due) return TickDelivery{*due, *due, *due};
  return TickDelivery{*due, waitBegins, waitBegins};
}

Ticker startTicker(TimerClock clock, std::chrono::nanoseconds interval) {
  MonoTime now = clock.now();
  return Ticker{std::move(clock), now, interval, now};
}

std::optional<MonoTime> waitTick(Ticker& ticker) {
  if (ticker.stopped) return std::nullopt;
  MonoTime waitBegins = ticker.clock.now();
  std::optional<TickDelivery> tick =
      planTick(ticker.created, ticker.interval, ticker.delivered, waitBegins);
  if (!tick) return std::nullopt;
  if (tick->returnAt > waitBegins) ticker.clock.sleepUntil(tick->returnAt);
  ticker.delivered = tick->delivered;
  return tick->due;
}

void stopTicker(Ticker& ticker) { ticker.stopped = true; }

void runScheduleWith(std::chrono::nanoseconds interval,
                     const ScheduleDeps& deps) {
  // Nothing reads the gateway during the first poll: the reader starts after.
  deps.poll();

  // Created only now, so a long first poll is not followed by an immediate
  // one: the first tick comes one full interval after it ended.
  Ticker ticker = startTicker(deps.clock, interval);
  deps.startReader();

  while (waitTick(ticker)) deps.poll();
  stopTicker(ticker);
}

void runSchedule(GatewayConnection& conn) {
  // Within the supported range of pollMinutes the product fits in 64 bits.
  runScheduleWith(std::chrono::minutes(settings.pollMinutes),
                  ScheduleDeps{
                      .poll = [&conn] { poll(conn); },
                      .startReader =
                          [&conn] {
                            // Nobody joins the reader: it ends on its own
                            // after its first read error, or with the process.
                            std::thread(runReader, std::ref(conn)).detach();
                          },
                      .clock = monotonicClock(),
                  });
}
