#include "announcement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

FeaturedItem item(int64_t id, std::string name, int64_t originalPrice) {
  FeaturedItem it;
  it.ID = id;
  it.Name = std::move(name);
  it.OriginalPrice = originalPrice;
  return it;
}

TEST(FormatGame, WholeAnnouncementByteForByte) {
  FeaturedItem game = item(620, "Example Quest", 999);
  game.DiscountPct = 100;  // neither field plays a part
  game.FinalPrice = 0;
  const std::string want =
      "\xF0\x9F\x8E\xAE **FREE ON STEAM** \xF0\x9F\x8E\xAE\n"
      "**Example Quest**\n"
      "~~$9.99~~ \xE2\x86\x92 **FREE**\n"
      "https://store.steampowered.com/app/620";
  EXPECT_EQ(formatGame(game), want);
  // 65 fixed bytes plus the name, the money text, the host and the id.
  EXPECT_EQ(want.size(), 65u + 13 + 4 + 22 + 3);
}

TEST(FormatGame, NameCopiedUnchanged) {
  const struct {
    const char* label;
    std::string name;
  } cases[] = {
      {"empty", ""},
      {"markdown marks", "*bold* ~~x~~ _u_"},
      {"percent signs", "100% %s %d"},
      {"line feed", "Two\nLines"},
      {"carriage return", "a\r\nb"},
      {"invalid UTF-8", std::string("\xFF\xC3(\x80", 4)},
      {"NUL byte", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = formatGame(item(1, c.name, 100));
    EXPECT_EQ(got, "\xF0\x9F\x8E\xAE **FREE ON STEAM** \xF0\x9F\x8E\xAE\n**" +
                       c.name +
                       "**\n~~$1.00~~ \xE2\x86\x92 **FREE**\n"
                       "https://store.steampowered.com/app/1");
  }
}

TEST(FormatGame, StoreLinkCarriesDecimalID) {
  const struct {
    int64_t id;
    const char* want;
  } cases[] = {
      {0, "https://store.steampowered.com/app/0"},
      {-5, "https://store.steampowered.com/app/-5"},
      {1234567, "https://store.steampowered.com/app/1234567"},
      {std::numeric_limits<int64_t>::min(),
       "https://store.steampowered.com/app/-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(),
       "https://store.steampowered.com/app/9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(storeURL(c.id), c.want);
    std::string got = formatGame(item(c.id, "N", 1));
    EXPECT_EQ(got.substr(got.rfind('\n') + 1), c.want);
  }
}

TEST(MoneyText, PriceInHundredths) {
  const struct {
    int64_t price;
    const char* want;
  } cases[] = {
      // Exact below 100 * 2^46.
      {0, "0.00"},
      {1, "0.01"},
      {5, "0.05"},
      {50, "0.50"},
      {100, "1.00"},
      {999, "9.99"},
      {1999, "19.99"},
      {123456789, "1234567.89"},
      {-1, "-0.01"},
      {-1999, "-19.99"},
      {7036874417766400, "70368744177664.00"},
      // Above it, the text is what the double holds.
      {7036874417766401, "70368744177664.02"},
      {7036874417766407, "70368744177664.06"},  // price * 0.01 gives .08
      {7036874417766413, "70368744177664.12"},  // .125 exactly: to even
      {7036874417766437, "70368744177664.38"},  // .375 exactly: to even
      {std::numeric_limits<int64_t>::max(), "92233720368547760.00"},
      {std::numeric_limits<int64_t>::min(), "-92233720368547760.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(moneyText(c.price), c.want);
    std::string line = formatGame(item(1, "N", c.price));
    EXPECT_NE(line.find(std::string("\n~~$") + c.want + "~~ "),
              std::string::npos);
  }
}

}  // namespace
