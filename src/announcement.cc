#include "announcement.h"

#include <string_view>

#include "log.h"

namespace {

// U+1F3AE VIDEO GAME on both sides; U+2192 RIGHTWARDS ARROW in the price line.
constexpr std::string_view header = "\U0001F3AE **FREE ON STEAM** \U0001F3AE\n";
constexpr std::string_view priceTail = "~~ \u2192 **FREE**\n";

}  // namespace

double moneyValue(int64_t price) {
  // The conversion rounds to nearest, ties to even, beyond 2^53.
  return static_cast<double>(price) / 100.0;
}

std::string moneyText(int64_t price) { return formatFixed2(moneyValue(price)); }

std::string storeURL(int64_t id) {
  std::string url = "https://";
  url += storeHost;
  url += "/app/";
  url += std::to_string(id);
  return url;
}

std::string formatGame(const FeaturedItem& item) {
  std::string money = moneyText(item.OriginalPrice);
  std::string link = storeURL(item.ID);
  std::string out;
  out.reserve(header.size() + item.Name.size() + money.size() + link.size() +
              32);
  out += header;
  out += "**";
  out += item.Name;
  out += "**\n~~$";
  out += money;
  out += priceTail;
  out += link;
  return out;
}
