// The gateway connection to the chat server's bot gateway: opening it, the
// reader that drains it, and the gateway message that posts into a channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.h"

class WebSocket;  // websocket.h

/// The bot's one connection to the gateway, open from start-up to the end of
/// the process. The reader thread reads it while the main thread sends.
struct GatewayConnection {
  std::unique_ptr<WebSocket> socket;

  explicit GatewayConnection(std::unique_ptr<WebSocket> ws);
  ~GatewayConnection();  // closes the socket without a close frame
};

/// Opens the gateway connection for `host` ("name[:port]") and `botToken`,
/// logging the connecting line (token shown as REDACTED) and the connected
/// line. On failure logs the "dial:" fatal line and exits with status 1.
/// Main thread, once.
std::unique_ptr<GatewayConnection> connectGateway(const std::string& host,
                                                  const std::string& botToken);

/// Reads and discards whole messages until the first read error, logs it as
/// "ws read: <error>" and returns. The body of the reader thread; the
/// connection's only reader.
void runReader(GatewayConnection& conn);

/// Posts `content` into channel `channelID` as one SEND_MESSAGE gateway
/// message. Returns the write's error; after a failed write or a sent close
/// frame every call fails at once. Main thread only; safe while the reader
/// thread reads.
Error sendMessage(GatewayConnection& conn, std::string_view channelID,
                  std::string_view content);

// The pieces, exposed for tests.

/// `host` as a URL's host: bytes outside letters, digits, "-._~",
/// "!$&'()*+,;=", ":", "[" and "]" as "%" and two upper-case hex digits.
std::string escapeHost(std::string_view host);

/// "ws://" + escapeHost(host) + "/ws/bot?token=" + botToken (unchanged).
std::string gatewayURL(std::string_view host, std::string_view botToken);

/// The gateway URL as logged: the token replaced by "REDACTED".
std::string redactedGatewayURL(std::string_view host);

/// The gateway message: {"payload":{"channel_id":..,"content":..},
/// "type":"SEND_MESSAGE"}, compact.
std::string encodeGatewayMessage(std::string_view channelID,
                                 std::string_view content);
