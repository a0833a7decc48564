// The announcement: the chat message posted for one game that has just become
// free, and the money rule that turns a price in hundredths into the text the
// announcement and the posted log line show. Pure functions; safe on any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "featured.h"

/// The money value of `price` (hundredths of the currency unit): the price
/// converted to the nearest double, then divided by 100.0. A division, not a
/// multiplication by 0.01, which gives other values for some prices.
double moneyValue(int64_t price);

/// The money value written with two decimals, rounded from its exact binary
/// value with ties to even: "9.99" for 999, "-19.99" for -1999. Exact for
/// every price of magnitude up to 100 * 2^46; above that it is what the
/// double holds ("70368744177664.02" for 7036874417766401). No "$".
std::string moneyText(int64_t price);

/// The link to the game's store page: "https://store.steampowered.com/app/"
/// and the decimal text of `id`, nothing after it.
std::string storeURL(int64_t id);

/// The announcement for `item`: four lines joined by line feeds, none after
/// the last: the header, the name in bold (its bytes copied unchanged, with
/// no escaping or validation), the struck-through original price with the
/// arrow to FREE, and the store page link. Reads only ID, Name and
/// OriginalPrice; never fails.
std::string formatGame(const FeaturedItem& item);
