/*
 * Builds the gateway URL from an escaped host, opens the connection with a log line that never
 * shows the token, and gives the reader thread a loop that drains messages until the first error.
 * Outgoing posts share one SEND_MESSAGE JSON builder: encodeGatewayMessage renders it to a string,
 * while sendMessage streams it straight into a WebSocket text message.
 */
#include "gateway.h"

#include "json_writer.h"
#include "log.h"
#include "websocket.h"

std::string escapeHost(std::string_view host) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : host) {
    bool raw = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=:[]").find(c) !=
                   std::string_view::npos;
    // Bytes outside the set become percent escapes, e.g. a space (0x20) becomes "%20".
    if (raw) {
      out += c;
    } else {
      // Cast to unsigned first, so a byte such as 0xE9 gives hex[14] and hex[9], "%E9", rather
      // than shifting a negative char.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::string gatewayURL(std::string_view host, std::string_view botToken) {
  std::string url = "ws://" + escapeHost(host) + "/ws/bot?token=";
  // The token is appended as given, not escaped like the host.
  url += botToken;
  return url;
}

std::string redactedGatewayURL(std::string_view host) {
  // Same URL shape as the real one, so the log differs only in the token.
  return gatewayURL(host, "REDACTED");
}

GatewayConnection::GatewayConnection(std::unique_ptr<WebSocket> ws)
    : socket(std::move(ws)) {}

GatewayConnection::~GatewayConnection() = default;

std::unique_ptr<GatewayConnection> connectGateway(const std::string& host,
                                                  const std::string& botToken) {
  // The token is a secret: the log shows the URL without it.
  logFormat("Tarnwick bot connecting to %s", {redactedGatewayURL(host)});
  std::unique_ptr<WebSocket> conn;
  if (Error err = WebSocket::open(gatewayURL(host, botToken), &conn)) {
    logFatal({"dial:", err});
  }
  logLine({"Tarnwick bot connected!"});
  return std::make_unique<GatewayConnection>(std::move(conn));
}

void runReader(GatewayConnection& conn) {
  uint8_t type = 0;
  uint64_t size = 0;
  for (;;) {
    // Each call reads one whole message and drops it; only an error ends the loop.
    if (Error err = conn.socket->readMessage(&type, &size)) {
      logLine({"ws read:", err});
      return;
    }
  }
}

namespace {

JSONValue gatewayMessage(std::string_view channelID, std::string_view content) {
  return jsonObject({
      {"type", jsonString("SEND_MESSAGE")},
      {"payload", jsonObject({{"channel_id", jsonString(channelID)},
                              {"content", jsonString(content)}})},
  });
}

}  // namespace

std::string encodeGatewayMessage(std::string_view channelID,
                                 std::string_view content) {
  return encodeJSON(gatewayMessage(channelID, content));
}

Error sendMessage(GatewayConnection& conn, std::string_view channelID,
                  std::string_view content) {
  // Encoded straight into frames: escaped, a name from the store can grow
  // six-fold, and a hostile one may be megabytes long.
  WebSocket::TextMessage message(*conn.socket);
  // Pieces go to the message as the encoder produces them, so the whole JSON text is never held at
  // once; finish() reports the write's error.
  encodeJSONTo(gatewayMessage(channelID, content),
               [&message](std::string_view piece) { message.append(piece); });
  return message.finish();
}
