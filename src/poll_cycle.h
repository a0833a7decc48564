// One poll cycle: fetch the games that are free now, announce each one not
// taken up before in this run, log a line per announcement and a summary.
// The seen set is all the bot remembers between cycles; it lives in memory
// only and starts empty at every start of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "featured.h"
#include "gateway.h"

/// Keys of the games taken up since start (gameKey of their ID). Keys are
/// only ever added.
using SeenSet = std::unordered_set<std::string>;

/// The process-wide seen set. Main thread only, hence no lock.
extern SeenSet seen;

/// The pause after every announced game, so that a cycle posts at most two
/// announcements per second.
inline constexpr std::chrono::milliseconds announcePause{500};

/// The key of a game: the decimal text of `id` ("620", "0", "-5").
std::string gameKey(int64_t id);

/// What a cycle calls on the outside world.
struct PollDeps {
  /// Fills the vector with the free games in reply order, or returns the
  /// error; the cycle looks at nothing else after an error.
  std::function<Error(std::vector<FeaturedItem>*)> fetch;
  /// Posts one announcement into the channel; returns the write's error.
  std::function<Error(std::string_view content)> send;
  /// Blocks the calling thread for the given time.
  std::function<void(std::chrono::nanoseconds)> sleep;
};

/// Runs one whole poll cycle against `seen`, logging as it goes:
/// "Polling Steam for free games...", then either "fetch error: <error>"
/// (and nothing more), or for each new game a send followed by
/// "Posted: <name> (was $<money>, now FREE)" and a pause of announcePause,
/// and then the summary "No new free games found" or "Posted <n> new free
/// games". A game's key goes into `seen` before its send, so it is taken up
/// at most once per run whatever becomes of the send. A send that returns
/// an error is logged as "send error: <error>" in place of the posted line
/// and not counted; its pause is kept. Never fails; one cycle at a time.
void runPollCycle(SeenSet& seen, const PollDeps& deps);

/// The bot's poll cycle: runPollCycle against the process-wide seen set, the
/// store, and the configured channel on `conn`, pausing the calling thread;
/// then hands the heap memory left free back to the system. Main thread only.
void poll(GatewayConnection& conn);
