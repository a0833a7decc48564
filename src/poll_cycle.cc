#include "poll_cycle.h"

#include <malloc.h>

#include <thread>

#include "announcement.h"
#include "log.h"
#include "settings.h"
#include "store.h"

SeenSet seen;

std::string gameKey(int64_t id) { return std::to_string(id); }

void runPollCycle(SeenSet& seen, const PollDeps& deps) {
  logLine({"Polling Steam for free games..."});

  std::vector<FeaturedItem> games;
  if (Error err = deps.fetch(&games)) {
    logLine({"fetch error:", err});
    return;
  }

  int64_t newCount = 0;
  for (const FeaturedItem& game : games) {
    // Marked before the send and never removed: a game whose send fails is
    // not tried again in this run.
    if (!seen.insert(gameKey(game.ID)).second) continue;

    if (Error err = deps.send(formatGame(game))) {
      // A failed write is no posted game. A message that the operating
      // system accepted counts as posted even if it never reaches the
      // gateway: nothing here can see that.
      logLine({"send error:", err});
    } else {
      ++newCount;
      logFormat("Posted: %s (was $%.2f, now FREE)",
                {game.Name, moneyValue(game.OriginalPrice)});
    }
    deps.sleep(announcePause);
  }

  if (newCount == 0) {
    logLine({"No new free games found"});
  } else {
    logFormat("Posted %d new free games", {newCount});
  }
}

void poll(GatewayConnection& conn) {
  runPollCycle(seen, PollDeps{.fetch = fetchFreeGames,
                              .send =
                                  [&conn](std::string_view content) {
                                    return sendMessage(conn, settings.channelID,
                                                       content);
                                  },
                              .sleep =
                                  [](std::chrono::nanoseconds d) {
                                    std::this_thread::sleep_for(d);
                                  }});
  // A cycle's reply, items and messages are freed by now; hand the heap pages
  // they leave free back to the system rather than keep them until the next
  // poll, which is minutes away.
  malloc_trim(0);
}
