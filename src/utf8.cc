/*
 * Measures, checks and writes UTF-8. The lead byte sets a sequence's length and the allowed range
 * of its second byte. Whole-text validation measures the leading sequence and strips it, over and
 * over, until the view is empty or a sequence fails. Encoding picks 1 to 4 bytes by the size of
 * the code point.
 */
#include "utf8.h"

size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Length and the allowed range of the second byte: the narrowed ranges
  // after E0, ED, F0 and F4 exclude overlong forms, surrogates and values
  // above U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // Leads C0 and C1 could only encode values below 0x80, so the two-byte range starts at C2. Bytes
  // 80 to BF, C0, C1 and F5 to FF all reach the final else and return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A cut-off sequence returns 0 rather than reading past the end of the view.
  if (text.size() < length) return 0;
  // Example: E0 A0 80 (U+0800) passes, while E0 9F BF falls below low and is rejected as an
  // overlong form.
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool isValidUTF8(std::string_view text) {
  while (!text.empty()) {
    size_t n = utf8SequenceLength(text);
    // One bad sequence ends the walk; an empty text is valid.
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

void appendUTF8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
