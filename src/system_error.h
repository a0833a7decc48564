// The system's words for an errno value.
#pragma once

#include <cstring>
#include <string>

/// strerror_r's text for `err`, safe to call from any thread.
inline std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}
