// The strict reader of the store's featured-categories reply: one pass over
// the bytes, straight into FeaturedCategories, with no document tree. It
// knows only the keys the bot reads; fetching the reply is the store
// client's job.
#pragma once

#include <string_view>

#include "error.h"
#include "featured.h"

/// Most arrays and objects open at once, the outermost included.
inline constexpr int maxJSONNesting = 10000;

/// Whether the items list keeps a decoded element.
using ItemRule = bool (*)(const FeaturedItem&);

/// Decodes `body`, which must be exactly one JSON text (RFC 8259) with only
/// space, tab, line feed and carriage return around it, into `*out`.
///
/// The top value fills `*out` (null leaves it as it was), "specials" fills
/// Specials, its "items" the list (null empties it), each element one item
/// (null: an all-zero item) and "id", "name", "discount_percent",
/// "final_price" and "original_price" the item's fields (null leaves a field
/// as it was). A key selects its field by exact bytes, else under Unicode
/// simple case folding; other keys are skipped with their values. Integer
/// fields take only integer syntax within the signed 64-bit range. In "name",
/// each unpaired surrogate escape and each byte outside valid UTF-8 becomes
/// U+FFFD; other strings are checked and dropped.
///
/// With `keep`, an element goes into the list only if keep(item) holds once
/// the element has closed, so the list never holds the others; every other
/// rule stays as it is, and a bad value anywhere still fails the decode.
/// Without it, every element is kept.
///
/// On failure returns an error whose text says what was wrong and at which
/// byte offset of `body`; `*out` is then partly filled and must be dropped.
/// Runs in constant stack space whatever the input.
Error decodeFeaturedCategories(std::string_view body, FeaturedCategories* out,
                               ItemRule keep = nullptr);
