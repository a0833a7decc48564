#include "json_reader.h"

#include <bitset>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The first byte in [p, end) that ends a run of plain string bytes: a
/// quotation mark, a backslash or a control character (RFC 8259 section 7
/// allows none of U+0000 to U+001F raw). Bytes from 0x80 up are plain here:
/// only "name" looks at their UTF-8, and it repairs rather than rejects.
const char* findStringStop(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                  _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes));
    int mask = _mm_movemask_epi8(stops);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return p;
}

constexpr char32_t replacementChar = 0xFFFD;

/// The four hex digits at `s`, which the scanner has already checked.
char32_t hex4(const char* s) {
  return static_cast<char32_t>(hexValue(s[0]) << 12 | hexValue(s[1]) << 8 |
                               hexValue(s[2]) << 4 | hexValue(s[3]));
}

/// Decodes the inside of a string whose escapes are known to be well formed
/// into `*out`: escapes resolved, a surrogate escape without its partner and
/// each byte outside valid UTF-8 replaced by U+FFFD.
void decodeString(std::string_view raw, std::string* out) {
  out->clear();
  out->reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80 && c != '\\') {
      size_t run = i + 1;
      while (run < raw.size() && static_cast<unsigned char>(raw[run]) < 0x80 &&
             raw[run] != '\\') {
        ++run;
      }
      out->append(raw.data() + i, run - i);
      i = run;
    } else if (c >= 0x80) {
      size_t n = utf8SequenceLength(raw.substr(i));
      if (n == 0) {
        // Each byte left may grow to three (U+FFFD): make room for that once
        // rather than grow by doubling, which holds a long name twice over.
        if (out->capacity() < out->size() + 3 * (raw.size() - i)) {
          out->reserve(out->size() + 3 * (raw.size() - i));
        }
        appendUTF8(replacementChar, out);
        i += 1;
      } else {
        out->append(raw.data() + i, n);
        i += n;
      }
    } else {
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          char32_t cp = hex4(raw.data() + i);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() &&
              raw[i] == '\\' && raw[i + 1] == 'u') {
            char32_t low = hex4(raw.data() + i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          // RFC 8259 section 8.2: an unpaired surrogate names no character.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = replacementChar;
          appendUTF8(cp, out);
          break;
        }
        default:
          out->push_back(e);
          break;  // '"', '\\' or '/'
      }
    }
  }
}

/// Whether `key` equals `name`, a lower-case ASCII field key, under Unicode
/// simple case folding (CaseFolding.txt, statuses C and S). The only
/// characters that fold to an ASCII letter are that letter's capital,
/// U+017F LATIN SMALL LETTER LONG S (to "s") and U+212A KELVIN SIGN (to "k").
inline bool equalFold(std::string_view key, std::string_view name) {
  if (key.size() < name.size()) return false;  // each character is a byte
  size_t i = 0;
  for (char want : name) {
    if (i == key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

/// The index in `names` of the field `key` selects, or -1. A key selects
/// the name it equals byte for byte, else one it equals under case folding;
/// no two names fold alike, so a key that equals one name can fold-equal no
/// other, and one folding pass finds both kinds of match.
int selectField(std::string_view key,
                std::initializer_list<std::string_view> names) {
  int index = 0;
  for (std::string_view name : names) {
    if (equalFold(key, name)) return index;
    ++index;
  }
  return -1;
}

/// What a value starting with `c` is, for error texts; nullptr when no value
/// starts with it.
const char* kindOf(char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return c == '-' || isDigit(c) ? "a number" : nullptr;
  }
}

enum ItemField { ID, Name, DiscountPct, FinalPrice, OriginalPrice };

class Decoder {
 public:
  Decoder(std::string_view body, ItemRule keep)
      : begin_(body.data()),
        p_(body.data()),
        end_(body.data() + body.size()),
        keep_(keep) {}

  Error decode(FeaturedCategories* out) {
    skipSpace();
    if (!decodeTop(out)) return Error{error_, ""};
    skipSpace();
    if (p_ != end_) {
      failAt("after top-level value");
      return Error{error_, ""};
    }
    return Error{};
  }

 private:
  // Failures. Each records its text with the current offset, replacing any
  // before, and returns false so that callers can `return fail(...)`: every
  // caller does, so the decode ends at its first failure.
  bool fail(std::string what) {
    error_ = std::move(what) + " at offset " + std::to_string(p_ - begin_);
    return false;
  }
  bool failAt(const char* context) {
    if (p_ == end_) return fail("unexpected end of input");
    unsigned char c = static_cast<unsigned char>(*p_);
    std::string shown;
    if (c >= 0x20 && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      static const char digits[] = "0123456789ABCDEF";
      shown = std::string("byte 0x") + digits[c >> 4] + digits[c & 0xF];
    }
    return fail("invalid character " + shown + " " + context);
  }
  /// The value at p_ does not fit `what`, which takes `want`; a byte that
  /// starts no value at all is a syntax error instead.
  bool failKind(const char* what, const char* want) {
    const char* kind = p_ == end_ ? nullptr : kindOf(*p_);
    if (kind == nullptr) return failAt("looking for beginning of value");
    return fail(std::string(what) + " must be " + want + ", not " + kind);
  }

  void skipSpace() {
    while (p_ != end_ && isSpace(static_cast<unsigned char>(*p_))) ++p_;
  }

  /// Enters the array or object whose bracket is at p_.
  bool open() {
    if (depth_ == maxJSONNesting) {
      return fail("more than " + std::to_string(maxJSONNesting) +
                  " nested arrays and objects");
    }
    ++depth_;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    for (char want : word) {
      if (p_ == end_ || *p_ != want) return failAt("in literal");
      ++p_;
    }
    return true;
  }

  /// Checks the string at p_ (at its opening quote), leaves p_ after it and
  /// sets `*raw` to the bytes between the quotes.
  bool scanString(std::string_view* raw, bool* escaped) {
    const char* start = ++p_;
    *escaped = false;
    for (;;) {
      p_ = findStringStop(p_, end_);
      if (p_ == end_) return fail("unexpected end of input");
      char c = *p_;
      if (c == '"') break;
      if (c != '\\') return failAt("in string literal");
      *escaped = true;
      ++p_;
      if (p_ == end_) return fail("unexpected end of input");
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int k = 0; k < 4; ++k, ++p_) {
            if (p_ == end_ || hexValue(*p_) < 0) {
              return failAt("in \\u hexadecimal character escape");
            }
          }
          break;
        default:
          return failAt("in string escape code");
      }
    }
    *raw = std::string_view(start, p_ - start);
    ++p_;
    return true;
  }

  bool skipString() {
    std::string_view raw;
    bool escaped;
    return scanString(&raw, &escaped);
  }

  /// Reads the key at p_ and the colon after it, leaving p_ at its value.
  /// `*key` views the body, or key_ when the key holds escapes.
  bool readKey(std::string_view* key) {
    if (p_ == end_ || *p_ != '"') {
      return failAt("looking for beginning of object key string");
    }
    bool escaped;
    if (!scanString(key, &escaped)) return false;
    if (escaped) {
      decodeString(*key, &key_);
      *key = key_;
    }
    return colon();
  }
  bool colon() {
    skipSpace();
    if (p_ == end_ || *p_ != ':') return failAt("after object key");
    ++p_;
    skipSpace();
    return true;
  }

  /// Checks a number of RFC 8259 section 6 at p_ and leaves p_ after it.
  /// `*integer` tells whether it has neither fraction nor exponent.
  bool scanNumber(bool* integer) {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    } else {
      return failAt("in numeric literal");
    }
    *integer = true;
    if (p_ != end_ && *p_ == '.') {
      *integer = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failAt("after decimal point");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      *integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failAt("in exponent");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    return true;
  }

  /// Skips the value at p_ with everything inside it, checking its syntax.
  /// Iterative: a bit per open level says whether it is an object.
  bool skipValue() {
    const int base = depth_;
    for (;;) {
      // A value starts at p_.
      if (p_ == end_) return fail("unexpected end of input");
      switch (*p_) {
        case '{': {
          if (!open()) return false;
          isObject_[depth_] = true;
          skipSpace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            break;
          }
          std::string_view key;
          bool escaped;
          if (p_ == end_ || *p_ != '"') {
            return failAt("looking for beginning of object key string");
          }
          if (!scanString(&key, &escaped) || !colon()) return false;
          continue;
        }
        case '[':
          if (!open()) return false;
          isObject_[depth_] = false;
          skipSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            break;
          }
          continue;
        case '"':
          if (!skipString()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          if (*p_ != '-' && !isDigit(*p_)) {
            return failAt("looking for beginning of value");
          }
          bool integer;
          if (!scanNumber(&integer)) return false;
        }
      }
      // A value has ended: close what it completes, up to the next value.
      for (;;) {
        if (depth_ == base) return true;
        skipSpace();
        if (p_ == end_) return fail("unexpected end of input");
        char c = *p_;
        if (isObject_[depth_]) {
          if (c == '}') {
            ++p_;
            --depth_;
            continue;
          }
          if (c != ',') return failAt("after object key:value pair");
          ++p_;
          skipSpace();
          std::string_view key;
          bool escaped;
          if (p_ == end_ || *p_ != '"') {
            return failAt("looking for beginning of object key string");
          }
          if (!scanString(&key, &escaped) || !colon()) return false;
        } else {
          if (c == ']') {
            ++p_;
            --depth_;
            continue;
          }
          if (c != ',') return failAt("after array element");
          ++p_;
          skipSpace();
        }
        break;
      }
    }
  }

  /// Walks the object at p_, calling `member(key)` with p_ at each value;
  /// `member` consumes the value.
  template <typename Member>
  bool forEachMember(Member member) {
    if (!open()) return false;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!readKey(&key) || !member(key)) return false;
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',') return failAt("after object key:value pair");
      ++p_;
      skipSpace();
    }
  }

  bool isNull() { return p_ != end_ && *p_ == 'n'; }

  bool decodeTop(FeaturedCategories* out) {
    if (isNull()) return literal("null");
    if (p_ == end_ || *p_ != '{') return failKind("the reply", "an object");
    return forEachMember([&](std::string_view key) {
      if (selectField(key, {"specials"}) == 0)
        return decodeList(&out->Specials);
      return skipValue();
    });
  }

  bool decodeList(FeaturedList* list) {
    if (isNull()) return literal("null");
    if (p_ == end_ || *p_ != '{') return failKind("\"specials\"", "an object");
    return forEachMember([&](std::string_view key) {
      if (selectField(key, {"items"}) == 0) return decodeItems(&list->Items);
      return skipValue();
    });
  }

  bool decodeItems(std::vector<FeaturedItem>* items) {
    items->clear();
    if (isNull()) return literal("null");
    if (p_ == end_ || *p_ != '[') return failKind("\"items\"", "an array");
    if (!open()) return false;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      item_ = FeaturedItem{};
      if (isNull()) {
        if (!literal("null")) return false;
      } else if (p_ != end_ && *p_ == '{') {
        if (!decodeItem(&item_)) return false;
      } else {
        return failKind("an item", "an object");
      }
      if (keep_ == nullptr || keep_(item_)) items->push_back(std::move(item_));
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',') return failAt("after array element");
      ++p_;
      skipSpace();
    }
  }

  bool decodeItem(FeaturedItem* item) {
    return forEachMember([&](std::string_view key) {
      switch (selectField(key, {"id", "name", "discount_percent", "final_price",
                                "original_price"})) {
        case ID:
          return decodeInteger("\"id\"", &item->ID);
        case Name:
          return decodeName(&item->Name);
        case DiscountPct:
          return decodeInteger("\"discount_percent\"", &item->DiscountPct);
        case FinalPrice:
          return decodeInteger("\"final_price\"", &item->FinalPrice);
        case OriginalPrice:
          return decodeInteger("\"original_price\"", &item->OriginalPrice);
        default:
          return skipValue();
      }
    });
  }

  bool decodeInteger(const char* what, int64_t* field) {
    if (isNull()) return literal("null");
    if (p_ == end_ || (*p_ != '-' && !isDigit(*p_))) {
      return failKind(what, "an integer");
    }
    const char* start = p_;
    bool integer;
    if (!scanNumber(&integer)) return false;
    std::string_view text(start, p_ - start);
    if (!integer) {
      p_ = start;
      return fail(std::string(what) + " must be an integer, not " +
                  std::string(text.substr(0, 40)));
    }
    // Up to 18 digits always fit; longer ones go through from_chars, which
    // tells an overflow.
    size_t digits = text.size() - (text[0] == '-');
    if (digits <= 18) {
      int64_t value = 0;
      for (char c : text.substr(text.size() - digits))
        value = value * 10 + (c - '0');
      *field = text[0] == '-' ? -value : value;
      return true;
    }
    int64_t value;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      p_ = start;
      return fail(std::string(what) + " is outside the 64-bit range: " +
                  std::string(text.substr(0, 40)));
    }
    *field = value;
    return true;
  }

  bool decodeName(std::string* name) {
    if (isNull()) return literal("null");
    if (p_ == end_ || *p_ != '"') return failKind("\"name\"", "a string");
    std::string_view raw;
    bool escaped;
    if (!scanString(&raw, &escaped)) return false;
    decodeString(raw, name);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const ItemRule keep_;                       // nullptr keeps every element
  int depth_ = 0;                             // arrays and objects open at p_
  std::bitset<maxJSONNesting + 1> isObject_;  // for skipValue, by depth
  std::string key_;                           // a key with escapes, decoded
  FeaturedItem item_;  // the element being decoded, until kept or dropped
  std::string error_;
};

}  // namespace

Error decodeFeaturedCategories(std::string_view body, FeaturedCategories* out,
                               ItemRule keep) {
  Decoder decoder(body, keep);
  return decoder.decode(out);
}
