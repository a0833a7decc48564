// The store's records as the bot reads them: the JSON reader fills them from
// the featured-categories reply, the store client filters them, and the
// announcement formats one item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// The Steam store's web host: the API's and the store pages'.
inline constexpr std::string_view storeHost = "store.steampowered.com";

/// One store item. Prices are in hundredths of the currency unit.
struct FeaturedItem {
  int64_t ID = 0;             // "id": the store's application id
  std::string Name;           // "name"
  int64_t DiscountPct = 0;    // "discount_percent"
  int64_t FinalPrice = 0;     // "final_price": after the discount
  int64_t OriginalPrice = 0;  // "original_price": before the discount
};

struct FeaturedList {
  std::vector<FeaturedItem> Items;  // "items", in reply order
};

/// The top record of the reply; every key but "specials" is ignored.
struct FeaturedCategories {
  FeaturedList Specials;  // "specials"
};
