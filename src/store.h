// The store client: one HTTPS GET of the store's featured categories, the
// decode of its reply, and the filter that keeps the games that are free now.
#pragma once

#include <vector>

#include "error.h"
#include "featured.h"

/// Fetches the specials and appends to `free`, in reply order, each item at
/// exactly 100 percent off an original price above 0. On failure returns the
/// error ("steam api: ...", "steam api: status N", "read body: ...",
/// "parse json: ...") and leaves `free` empty. Logs nothing. Blocks the
/// calling thread for at most 15 seconds of network exchange plus the decode.
Error fetchFreeGames(std::vector<FeaturedItem>* free);
