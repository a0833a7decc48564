// The poll schedule: one poll at once, then one on every tick of a periodic
// timer on the monotonic clock, for the rest of the process's life. The
// timer keeps at most one tick pending, so a slow poll is followed by at most
// one immediate poll and the schedule keeps its phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "gateway.h"

/// CLOCK_MONOTONIC as a std::chrono clock: never set, so changes of the wall
/// clock neither advance nor delay a tick.
struct MonotonicClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using MonoTime = MonotonicClock::time_point;

/// What a ticker reads and sleeps on; tests put a fake clock in its place.
struct TimerClock {
  std::function<MonoTime()> now;
  /// Blocks the calling thread until `deadline` has come.
  std::function<void(MonoTime deadline)> sleepUntil;
};

/// The real clock: CLOCK_MONOTONIC, slept on with one absolute
/// clock_nanosleep per wait (no periodic wake-ups).
TimerClock monotonicClock();

/// The tick grid of a timer created at `created` with `interval` (> 0):
/// created + k * interval for k = 1, 2, ...; an instant beyond the clock's
/// range is taken as MonoTime::max(). Returns the first grid instant strictly
/// after `after`, or nothing when no such instant exists (after is max()).
/// Never overflows.
std::optional<MonoTime> nextTickInstant(MonoTime created,
                                        std::chrono::nanoseconds interval,
                                        MonoTime after);

/// One delivered tick.
struct TickDelivery {
  MonoTime due;        // the earliest undelivered grid instant
  MonoTime returnAt;   // when the wait returns: due, or at once if later
  MonoTime delivered;  // every grid instant up to here counts as delivered
};

/// The delivery rule. Every grid instant up to `delivered` (at first the
/// creation instant) has been delivered, and a wait begins at `waitBegins`.
/// Before the earliest undelivered instant the wait blocks until it and
/// delivers it. At or after it, ticks that passed unwatched fold into one:
/// the wait returns at once and every instant up to `waitBegins` counts as
/// delivered, so the next tick is the first grid instant after that moment.
/// Returns nothing when no tick is left.
std::optional<TickDelivery> planTick(MonoTime created,
                                     std::chrono::nanoseconds interval,
                                     MonoTime delivered, MonoTime waitBegins);

/// A periodic timer that holds at most one pending tick. Owned and used by
/// one thread; it runs nothing in the background.
struct Ticker {
  TimerClock clock;
  MonoTime created;
  std::chrono::nanoseconds interval;
  MonoTime delivered;  // see planTick
  bool stopped = false;
};

/// Creates a ticker whose grid starts now. `interval` must be positive.
Ticker startTicker(TimerClock clock, std::chrono::nanoseconds interval);

/// Blocks until the next tick is due and returns the instant it fell due,
/// or returns at once when one is already pending. Returns nothing once the
/// ticker is stopped or has no tick left within the clock's range.
std::optional<MonoTime> waitTick(Ticker& ticker);

/// Stops the ticker: it delivers no tick after this.
void stopTicker(Ticker& ticker);

/// What the schedule drives.
struct ScheduleDeps {
  /// One whole poll cycle, run synchronously.
  std::function<void()> poll;
  /// Starts the reader on a thread of its own that is never joined.
  std::function<void()> startReader;
  TimerClock clock;
};

/// Runs one poll at once; then creates the ticker with `interval` (> 0), so
/// that the first tick comes one full interval after the first poll ended;
/// then starts the reader; then runs one poll per tick. Returns only when
/// the ticker has no tick left, which the real clock never reaches (about
/// 292 years of uptime), having stopped the ticker. Logs nothing of its own.
void runScheduleWith(std::chrono::nanoseconds interval,
                     const ScheduleDeps& deps);

/// The bot's schedule: runScheduleWith the configured interval, polling on
/// `conn` and starting the reader on it after the first poll. In practice
/// never returns. Main thread.
void runSchedule(GatewayConnection& conn);
