// A compact JSON writer (RFC 8259) for the messages the bot sends: strings
// and objects only, members written in byte-wise order of their keys, no
// whitespace. Reading JSON is json_reader's job.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct JSONMember;

/// A JSON string or object, built to be encoded at once. A string views its
/// text, which must outlive the value: a message's text may be megabytes,
/// and is not copied. Objects keep their members in any order; the encoder
/// sorts them.
struct JSONValue {
  bool IsObject = false;
  std::string_view Text;            // the string, when !IsObject
  std::vector<JSONMember> Members;  // the members, when IsObject
};

struct JSONMember {
  std::string Key;
  JSONValue Value;
};

inline JSONValue jsonString(std::string_view text) {
  return JSONValue{false, text, {}};
}
inline JSONValue jsonObject(std::vector<JSONMember> members) {
  return JSONValue{true, {}, std::move(members)};
}

/// Appends `text` as a quoted JSON string. Escapes '"', '\\', the control
/// bytes (\b \t \n \f \r, else \u00xx in lower case), '<', '>' and '&' as
/// \u003c \u003e \u0026 and U+2028, U+2029 as \u2028 \u2029; writes every
/// byte at which UTF-8 decoding fails as \ufffd; leaves the rest raw. The
/// result is always valid UTF-8.
void appendJSONString(std::string& out, std::string_view text);
std::string encodeJSONString(std::string_view text);

/// The compact encoding of `value`: object members in ascending byte-wise
/// order of their keys, no whitespace, no trailing line feed. Cannot fail.
std::string encodeJSON(const JSONValue& value);

/// Takes the pieces of an encoding, in order.
using JSONSink = std::function<void(std::string_view piece)>;

/// encodeJSON, handed to `sink` in pieces of a few KiB as it is made rather
/// than built whole: an escaped text can be six times its own size.
void encodeJSONTo(const JSONValue& value, const JSONSink& sink);
