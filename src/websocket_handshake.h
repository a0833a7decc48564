// The WebSocket URL and opening handshake (RFC 6455 section 4.1): parsing
// a "ws://" URL, the client's request, and checking the server's reply.
// Pure: no sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

struct WebSocketURL {
  std::string Host;        // to connect to: no brackets, escapes decoded
  uint16_t Port = 80;      // 80 when the URL names none
  std::string HostHeader;  // as written in the URL, port included if given
  std::string Target;      // the request target: path, then "?" and query
};

/// Parses a "ws://" URL. Everything from the first "#" on is dropped. Fails
/// on a control byte before it, a host that holds a byte needing a percent
/// escape (an escaped byte of 0x80 and above aside), a port that is empty,
/// not made of digits or above 65535, and on user information. The query is
/// kept as written. Error texts never repeat the URL's bytes.
Error parseWebSocketURL(std::string_view url, WebSocketURL* out);

/// The opening handshake request for `url` with `key` (base64 of 16 random
/// bytes): GET, Host, Upgrade, Connection, Sec-WebSocket-Key,
/// Sec-WebSocket-Version 13 and User-Agent.
std::string buildHandshakeRequest(const WebSocketURL& url,
                                  std::string_view key);

/// base64(SHA-1(key + the RFC 6455 GUID)).
std::string computeAcceptKey(std::string_view key);

/// A fresh Sec-WebSocket-Key: 16 bytes of secure random in base64.
Error makeHandshakeKey(std::string* key);

/// Checks a reply head (status line and headers, with or without the blank
/// line that ends it): status 101, "websocket" among the Upgrade tokens,
/// "upgrade" among the Connection tokens (names and tokens compared without
/// case), and Sec-WebSocket-Accept equal to computeAcceptKey(key).
Error checkHandshakeReply(std::string_view head, std::string_view key);

/// The end of a response head in `data`: the index just past the empty line
/// that ends it (CRLF or bare LF line ends), or npos when it is not all in.
size_t findHeadEnd(std::string_view data);

/// A reply head larger than this is not a WebSocket server's.
inline constexpr size_t maxReplyHead = 64 * 1024;
