#include "json_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(JSONWriter, EscapesStringsByTable) {
  const struct {
    const char* name;
    std::string input;
    std::string want;  // between the quotation marks
  } cases[] = {
      // Escaped ASCII
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other control bytes", std::string("\x00\x01\x0b\x1b\x1f", 5),
       "\\u0000\\u0001\\u000b\\u001b\\u001f"},
      {"html characters", "<a href=x&y>", "\\u003ca href=x\\u0026y\\u003e"},
      // Raw ASCII
      {"DEL and solidus raw", "\x7f/</", "\x7f/\\u003c/"},
      {"printable raw", " !#$%'()*+,-.:;=?@[]^_`{|}~",
       " !#$%'()*+,-.:;=?@[]^_`{|}~"},
      // Non-ASCII
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"emoji and arrow raw", "\U0001F3AE \u2192 \u00e9",
       "\U0001F3AE \u2192 \u00e9"},
      {"well-formed U+FFFD raw", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"U+2027 and U+202A raw", "\u2027\u202a", "\u2027\u202a"},
      // Ill-formed UTF-8: one \ufffd per byte where decoding fails
      {"lone 0xFF", "\xff", "\\ufffd"},
      {"cut-off three-byte sequence", "\xe2\x86x", "\\ufffd\\ufffdx"},
      {"stray continuation", "a\x80z", "a\\ufffdz"},
      {"C0 and C1", "\xc0\xaf\xc1", "\\ufffd\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 lead", "\xf5", "\\ufffd"},
      {"four-byte cut at end", "\xf0\x9f\x8e", "\\ufffd\\ufffd\\ufffd"},
      {"largest code point raw", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJSONString(c.input), "\"" + c.want + "\"");
  }
}

// Byte order puts "Z" (0x5A) before lowercase letters, a prefix such as "pay" before "payload",
// and é (lead byte 0xC3) after all ASCII. Nested objects are sorted too.
TEST(JSONWriter, SortsMembersByteWiseAndWritesCompact) {
  JSONValue v = jsonObject({
      {"type", jsonString("T")},
      {"\xc3\xa9", jsonString("non-ASCII key sorts after ASCII")},
      {"payload", jsonObject({{"content", jsonString("c")},
                              {"channel_id", jsonString("42")}})},
      {"pay", jsonString("prefix first")},
      {"Z", jsonString("upper case before lower")},
  });
  EXPECT_EQ(encodeJSON(v),
            "{\"Z\":\"upper case before lower\",\"pay\":\"prefix first\","
            "\"payload\":{\"channel_id\":\"42\",\"content\":\"c\"},"
            "\"type\":\"T\",\"\xc3\xa9\":\"non-ASCII key sorts after ASCII\"}");
  EXPECT_EQ(encodeJSON(jsonObject({})), "{}");
}

TEST(JSONWriter, EncodesInPiecesExactlyAsWhole) {
  // Escapes that grow six-fold, multi-byte and broken sequences, across
  // every piece boundary.
  std::string text;
  // Every 7th unit is a three-byte arrow and every other 11th is a lone 0xFF. The rest are
  // "<a\x01", which grows from 3 to 13 bytes.
  for (int i = 0; i < 20000; ++i) {
    text += i % 7 == 0 ? "\xe2\x86\x92" : i % 11 == 0 ? "\xff" : "<a\x01";
  }
  JSONValue v =
      jsonObject({{"payload", jsonObject({{"content", jsonString(text)}})},
                  {"type", jsonString("T")}});
  std::string joined;
  size_t pieces = 0, largest = 0;
  // Records each piece's size while joining the pieces, to check both the piece count and the
  // largest piece.
  encodeJSONTo(v, [&](std::string_view piece) {
    joined += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(joined, encodeJSON(v));
  EXPECT_GT(pieces, 10u);
  EXPECT_LE(largest, 4096u + 6);  // a piece ends at the escape that fills it

  std::vector<std::string> small;
  // An empty object comes out as a single piece.
  encodeJSONTo(jsonObject({}),
               [&](std::string_view p) { small.emplace_back(p); });
  EXPECT_EQ(small, std::vector<std::string>{"{}"});
}

}  // namespace
