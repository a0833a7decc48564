// Error values. Functions that can fail return an Error; nothing throws
// across module boundaries. Each layer wraps a lower layer's failure once,
// with its own short prefix, and passes the lower layer's text on unchanged.
#pragma once

#include <string>

/// What failed, in this layer's words, plus the cause a lower layer or
/// facility reported. A default-constructed Error means success.
struct [[nodiscard]] Error {
  std::string text;   // "steam api", "steam api: status 503", "dial"
  std::string cause;  // the facility's own words; may be empty

  explicit operator bool() const { return !text.empty(); }

  /// What a log line shows: the text, then ": " and the cause when there is
  /// one ("read body: operation timed out").
  std::string message() const {
    return cause.empty() ? text : text + ": " + cause;
  }
};
