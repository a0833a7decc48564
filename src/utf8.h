// UTF-8 well-formedness (RFC 3629, Unicode table 3-7): shortest forms only, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The length of the well-formed UTF-8 sequence at the start of `text` (1 for
/// an ASCII byte), or 0 when decoding fails at its first byte: a stray
/// continuation byte, C0, C1, F5 to FF, a cut-off sequence, an overlong form,
/// a surrogate, a value above U+10FFFF, or an empty `text`.
size_t utf8SequenceLength(std::string_view text);

/// True when all of `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

/// Appends the UTF-8 encoding of `cp`, which must be a Unicode scalar value.
void appendUTF8(char32_t cp, std::string* out);
