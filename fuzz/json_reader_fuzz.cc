// Feeds arbitrary bytes to the reply reader. Besides crashes, leaks and
// undefined behaviour (the fuzz build adds ASan and UBSan), it checks the
// reader's promises: every error names its byte offset, every decoded name
// is valid UTF-8, and a decode that keeps only the free items fails alike
// and keeps exactly the free items of the whole decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_reader.h"
#include "store.h"

namespace {

bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
    unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (n > 1 && (c1 < lo || c1 > hi)) return false;
    for (size_t k = 2; k < n; ++k) {
      unsigned ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += n;
  }
  return true;
}

bool sameItem(const FeaturedItem& a, const FeaturedItem& b) {
  return a.ID == b.ID && a.Name == b.Name && a.DiscountPct == b.DiscountPct &&
         a.FinalPrice == b.FinalPrice && a.OriginalPrice == b.OriginalPrice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  FeaturedCategories out;
  Error err = decodeFeaturedCategories(body, &out);
  FeaturedCategories kept;
  Error keptErr = decodeFeaturedCategories(body, &kept, isFreeNow);
  if (keptErr.message() != err.message()) std::abort();
  if (err) {
    if (err.message().find(" at offset ") == std::string::npos) std::abort();
    return 0;
  }
  size_t k = 0;
  for (const FeaturedItem& item : out.Specials.Items) {
    if (!isValidUTF8(item.Name)) std::abort();
    if (!isFreeNow(item)) continue;
    if (k == kept.Specials.Items.size()) std::abort();
    if (!sameItem(item, kept.Specials.Items[k++])) std::abort();
  }
  if (k != kept.Specials.Items.size()) std::abort();
  return 0;
}
