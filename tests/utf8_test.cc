/*
 * Checks the UTF-8 helpers: the length of one sequence at the start of a text, which is 0 for
 * anything malformed, overlong or cut off; validation of whole texts; and encoding of code points.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(UTF8, SequenceLengthAtTheBoundaries) {
  struct Case {
    std::string_view text;
    size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"\x7f", 1},
      {"\xc2\x80", 2},
      {"\xc1\xbf", 0},      // overlong
      {"\xe0\x9f\xbf", 0},  // overlong
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xef\xbf\xbf", 3},
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\x80", 0},      // stray continuation
      {"\xe2\x86", 0},  // cut off
      {"\xe2\x86x", 0},
  };
  for (const Case& c : cases) {
    // PrintToString shows the failing case's bytes escaped.
    EXPECT_EQ(utf8SequenceLength(c.text), c.length)
        << testing::PrintToString(std::string(c.text));
  }
}

TEST(UTF8, ValidatesWholeTexts) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("plain \u00e9\u2192\U0001F3AE"));
  EXPECT_FALSE(isValidUTF8("\xff"));
  EXPECT_FALSE(isValidUTF8("ok\xe2\x86"));
  // Like the surrogate case in the table above, a second byte above 0x9F after 0xED is rejected.
  EXPECT_FALSE(isValidUTF8("\xed\xbf\xbf"));
}

TEST(UTF8, EncodesEachLength) {
  for (char32_t cp : {U'\x24', U'\xa2', U'\x20ac', U'\U0001F3AE', U'\x7f',
                      U'\x7ff', U'\xffff', U'\U0010FFFF'}) {
    std::string out;
    appendUTF8(cp, &out);
    // Each encoding must read back as one complete sequence spanning all its bytes, at every
    // length.
    EXPECT_EQ(utf8SequenceLength(out), out.size()) << static_cast<int>(cp);
  }
  std::string euro;
  appendUTF8(U'\x20ac', &euro);
  EXPECT_EQ(euro, "\xe2\x82\xac");
}

}  // namespace
