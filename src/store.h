// The store client: one HTTPS GET of the store's featured categories, the
// decode of its reply, and the filter that keeps the games that are free now.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "error.h"
#include "featured.h"
#include "settings.h"

/// The limit over one whole fetch: connecting, every redirect, the request
/// and the last byte of the body.
inline constexpr std::chrono::milliseconds fetchTimeout{15000};

/// Whether `item` is free now: exactly 100 percent off an original price
/// above 0.
bool isFreeNow(const FeaturedItem& item);

/// Fetches the specials and fills `free` (emptied first) with each item that
/// isFreeNow, in reply order; no other item is held at any time. On
/// failure returns the error ("steam api: ...", "steam api: status N",
/// "read body: ...", "parse json: ...") and leaves `free` empty. Logs
/// nothing. Blocks the calling thread for at most 15 seconds of network
/// exchange plus the decode. Connections are pooled for the whole process.
/// The proxy comes from HTTPS_PROXY (else https_proxy) and NO_PROXY (else
/// no_proxy), an empty variable counting as unset, decided anew for each
/// redirect's host (proxy.h: storeProxyVariables); a malformed proxy fails
/// only a fetch that would use it ("steam api: proxy: HTTPS_PROXY: ...").
/// No error text holds the proxy's credentials.
Error fetchFreeGames(std::vector<FeaturedItem>* free);

/// fetchFreeGames against another URL, for tests: `url` instead of the
/// store's, the certificates in the PEM file `caFile` instead of the
/// system's trusted ones (for the store and for an HTTPS proxy alike),
/// `limit` instead of fetchTimeout, and the proxy variables read from `env`.
Error fetchFreeGamesFrom(const std::string& url, const std::string& caFile,
                         std::chrono::milliseconds limit,
                         std::vector<FeaturedItem>* free,
                         const EnvLookup& env = processEnv);
