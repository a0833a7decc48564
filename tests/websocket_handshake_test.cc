// The WebSocket URL and the opening handshake, without sockets.
#include "websocket_handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected accept value is defined as the base64 of SHA-1 over the key joined with the
// protocol's fixed GUID, so a match checks all three steps at once.
TEST(Handshake, AcceptKeyOfRFCExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The rows show the port defaulting to 80 and the scheme matching in any case. A missing path
// becomes "/", and a query without a path gets "/" before it. A fragment is dropped along with any
// control byte after it. Host is decoded and unbracketed, while HostHeader keeps the URL's own
// text, such as "[::1]:9", "caf%C3%A9" or "065535".
TEST(Handshake, ParsesURLs) {
  // Host is what gets dialled, HostHeader is the text for the Host line, and Target is the
  // request-target.
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"ws://localhost:8080/ws/bot?token=abc", "localhost", 8080,
       "localhost:8080", "/ws/bot?token=abc"},
      {"ws://example.org/ws/bot?token=a", "example.org", 80, "example.org",
       "/ws/bot?token=a"},
      {"WS://h:1/", "h", 1, "h:1", "/"},
      {"ws://h", "h", 80, "h", "/"},
      {"ws://h?x", "h", 80, "h", "/?x"},
      {"ws://[::1]:9/p", "::1", 9, "[::1]:9", "/p"},
      {"ws://[2001:db8::1]/p", "2001:db8::1", 80, "[2001:db8::1]", "/p"},
      {"ws://h/ws/bot?token=a&b=c%20+ d?e", "h", 80, "h",
       "/ws/bot?token=a&b=c%20+ d?e"},
      {"ws://h/ws/bot?token=ab#cd\x01", "h", 80, "h", "/ws/bot?token=ab"},
      {"ws://h/ws/bot?token=\xc3\xa9", "h", 80, "h", "/ws/bot?token=\xc3\xa9"},
      {"ws://caf%C3%A9/", "caf\xc3\xa9", 80, "caf%C3%A9", "/"},
      {"ws://h:065535/", "h", 65535, "h:065535", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketURL u;
    // An Error converts to false on success, so a failed parse stops that row before its fields
    // are compared.
    ASSERT_FALSE(parseWebSocketURL(c.url, &u));
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.HostHeader, c.hostHeader);
    EXPECT_EQ(u.Target, c.target);
  }
}

// The rows show several rules. Control bytes fail anywhere before a fragment. Only the ws scheme
// is allowed, so wss is refused too. Decoded host bytes such as space, '/' and '@' are refused. A
// port over 65535 reports a range error, even with twenty digits that would overflow. An escaped
// second URL inside the host is caught.
TEST(Handshake, RejectsURLs) {
  const struct {
    const char* url;
    const char* wantError;
  } cases[] = {
      {"ws://h/ws/bot?token=a\x01", "control byte"},
      {"ws://h/ws/bot?token=a\x7f", "control byte"},
      {"ws://h/ws/bot?token=a\nb", "control byte"},
      {"wss://h/", "scheme"},
      {"http://h/", "scheme"},
      {"ws://a%20b/", "invalid byte in host"},
      {"ws://%2F/", "invalid byte in host"},
      {"ws://%40/", "invalid byte in host"},
      {"ws://h%4/", "invalid escape"},
      {"ws://a<b/", "invalid byte in host"},
      {"ws://u@h/", "user information"},
      {"ws://h:80a/", "port is not a number"},
      {"ws://h:-1/", "port is not a number"},
      {"ws://h:/", "missing port"},
      {"ws://h:65536/", "port out of range"},
      {"ws://h:99999999999999999999/", "port out of range"},
      {"ws://:80/", "missing host"},
      {"ws:///ws/bot", "missing host"},
      {"ws://[::1/", "missing ']'"},
      {"ws://[zz]/", "invalid IPv6"},
      {"ws://[::1]x/", "invalid host"},
      {"ws://ws:%2F%2Fh:1/ws/bot", "invalid byte in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketURL u;
    Error err = parseWebSocketURL(c.url, &u);
    ASSERT_TRUE(err);
    // Each rejection shares this text, and the specific reason sits in cause.
    EXPECT_EQ(err.text, "malformed ws URL");
    EXPECT_THAT(err.cause, HasSubstr(c.wantError));
  }
}

// Target goes into the request line verbatim, space included. HostHeader, not Host, fills the Host
// line. The key is copied as given, and each line ends in CRLF, with a blank line closing the
// head.
TEST(Handshake, BuildsRequest) {
  // The aggregate order is Host, Port, HostHeader, Target.
  WebSocketURL u{"::1", 8080, "[::1]:8080", "/ws/bot?token=a b"};
  EXPECT_EQ(buildHandshakeRequest(u, "KEY=="),
            "GET /ws/bot?token=a b HTTP/1.1\r\n"
            "Host: [::1]:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "User-Agent: Tarnwick\r\n"
            "\r\n");
}

// Two keys must differ, so each call draws fresh random bytes. Sixteen bytes make five 3-byte
// groups plus one byte, so the base64 is 24 characters ending in two '='.
TEST(Handshake, MakesFreshKeysOf16Bytes) {
  std::string a, b;
  ASSERT_FALSE(makeHandshakeKey(&a));
  ASSERT_FALSE(makeHandshakeKey(&b));
  EXPECT_NE(a, b);
  unsigned char raw[32];
  ASSERT_EQ(a.size(), 24u);
  // EVP_DecodeBlock counts padding as output: 24 characters give 18 bytes, two of them padding, so
  // raw needs more than 16 bytes.
  EXPECT_EQ(EVP_DecodeBlock(
                raw, reinterpret_cast<const unsigned char*>(a.data()), 24),
            18);  // 16 bytes and two '=' of padding
  EXPECT_EQ(a.substr(22), "==");
}

// The cases show header names and the Upgrade and Connection tokens matched in any case.
// Connection may hold a token list, tokens may be split over repeated headers, and bare LF line
// ends are accepted. The accept value is compared exactly, because base64 is case-sensitive.
TEST(Handshake, ChecksReply) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // Appends the empty line that ends the reply head.
  auto reply = [&](std::string status, std::string headers) {
    return status + "\r\n" + headers + "\r\n";
  };
  const std::string good =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n";
  const struct {
    const char* name;
    std::string head;
    // Each row holds a name, a full reply head and the cause expected for it.
    const char* wantError;  // "" for success
  } cases[] = {
      {"plain", reply("HTTP/1.1 101 Switching Protocols", good), ""},
      {"no reason phrase", reply("HTTP/1.1 101", good), ""},
      {"case-insensitive names and tokens",
       reply("HTTP/1.1 101 OK",
             "upgrade: WebSocket\r\nCONNECTION: keep-alive, "
             "UPGRADE\r\nsec-websocket-accept:  " +
                 accept + " \r\n"),
       ""},
      {"tokens over two header lines",
       reply("HTTP/1.1 101 OK",
             "Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: close\r\n"
             "Connection: upgrade\r\nSec-WebSocket-Accept: " +
                 accept + "\r\n"),
       ""},
      {"bare line feeds",
       "HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: "
       "upgrade\nSec-WebSocket-Accept: " +
           accept + "\n\n",
       ""},
      {"status 200", reply("HTTP/1.1 200 OK", good), "status 200"},
      {"status 401", reply("HTTP/1.1 401 Unauthorized", good), "status 401"},
      {"status 404", reply("HTTP/1.1 404 Not Found", good), "status 404"},
      {"not HTTP", reply("SSH-2.0-x", ""), "malformed status line"},
      {"status with letters", reply("HTTP/1.1 1x1 OK", good),
       "malformed status"},
      {"status of four digits", reply("HTTP/1.1 1011", good),
       "malformed status"},
      {"empty", "", "empty reply"},
      {"no upgrade",
       reply("HTTP/1.1 101 OK",
             "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
       "Upgrade"},
      {"upgrade to something else",
       reply("HTTP/1.1 101 OK",
             "Upgrade: websockets\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 accept + "\r\n"),
       "Upgrade"},
      {"no connection",
       reply("HTTP/1.1 101 OK",
             "Upgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
       "Connection"},
      {"no accept",
       reply("HTTP/1.1 101 OK",
             "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       "Sec-WebSocket-Accept"},
      {"accept of another key",
       reply("HTTP/1.1 101 OK",
             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 computeAcceptKey("x") + "\r\n"),
       "Sec-WebSocket-Accept"},
      {"accept in other case",
       reply("HTTP/1.1 101 OK",
             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n"),
       "Sec-WebSocket-Accept"},
      {"header without colon", reply("HTTP/1.1 101 OK", "nonsense\r\n" + good),
       "malformed header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = checkHandshakeReply(c.head, key);
    // A failure here streams its message, so an unexpected rejection shows its cause.
    if (c.wantError[0] == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // Status, header and accept failures all share this text. Only cause tells them apart, which
      // is why a substring match is used.
      EXPECT_EQ(err.text, "bad handshake");
      EXPECT_THAT(err.cause, HasSubstr(c.wantError));
    }
  }
}

}  // namespace
