// The RFC 6455 client: its byte-level parts without sockets, then the
// connection against a byte-level test server on loopback.
#include "websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "raw_ws_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// ---- Frames
// ----------------------------------------------------------------------

TEST(Frame, EncodesLengthFormsAndMasksPayload) {
  const struct {
    size_t size;
    std::string wantLength;  // byte 1 and the extended length
  } cases[] = {
      {0, bytes({0x80})},
      {1, bytes({0x81})},
      {125, bytes({0xFD})},
      {126, bytes({0xFE, 0x00, 0x7E})},
      {4096, bytes({0xFE, 0x10, 0x00})},
      {65535, bytes({0xFE, 0xFF, 0xFF})},
      {65536, bytes({0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  const std::array<uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, 'a');
    std::string frame = encodeFrame(opcode::text, true, payload, mask);
    EXPECT_EQ(frame.substr(0, 1 + c.wantLength.size()), "\x81" + c.wantLength);
    size_t at = 1 + c.wantLength.size();
    EXPECT_EQ(frame.substr(at, 4), bytes({0x11, 0x22, 0x33, 0x44}));
    ASSERT_EQ(frame.size(), at + 4 + c.size);
    for (size_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(frame[at + 4 + i]), 'a' ^ mask[i % 4]);
    }
    FrameHeader h;
    EXPECT_EQ(decodeFrameHeader(frame, &h), at + 4);
    EXPECT_TRUE(h.Fin);
    EXPECT_TRUE(h.Masked);
    EXPECT_EQ(h.Opcode, opcode::text);
    EXPECT_EQ(h.Length, c.size);
    EXPECT_EQ(h.Mask, mask);
    // Every proper prefix of the header is incomplete.
    for (size_t n = 0; n < at + 4; ++n) {
      EXPECT_EQ(decodeFrameHeader(frame.substr(0, n), &h), 0u) << n;
    }
  }
}

TEST(Frame, DecodesFlagsOfUnmaskedHeader) {
  FrameHeader h;
  ASSERT_EQ(decodeFrameHeader(bytes({0x7A, 0x05}), &h), 2u);
  EXPECT_FALSE(h.Fin);
  EXPECT_EQ(h.Rsv, 0x70);
  EXPECT_EQ(h.Opcode, 0xA);
  EXPECT_FALSE(h.Masked);
  EXPECT_EQ(h.Length, 5u);
  ASSERT_EQ(
      decodeFrameHeader(bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}), &h),
      10u);
  EXPECT_EQ(h.Length, 0x8000000000000001u);
}

// ---- URL and handshake
// --------------------------------------------------------------

TEST(Handshake, AcceptKeyOfRFCExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, ParsesURLs) {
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
    ASSERT_FALSE(parseWebSocketURL(c.url, &u));
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.HostHeader, c.hostHeader);
    EXPECT_EQ(u.Target, c.target);
  }
}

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
    EXPECT_EQ(err.text, "malformed ws URL");
    EXPECT_THAT(err.cause, HasSubstr(c.wantError));
  }
}

TEST(Handshake, BuildsRequest) {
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

TEST(Handshake, MakesFreshKeysOf16Bytes) {
  std::string a, b;
  ASSERT_FALSE(makeHandshakeKey(&a));
  ASSERT_FALSE(makeHandshakeKey(&b));
  EXPECT_NE(a, b);
  unsigned char raw[32];
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(EVP_DecodeBlock(
                raw, reinterpret_cast<const unsigned char*>(a.data()), 24),
            18);  // 16 bytes and two '=' of padding
  EXPECT_EQ(a.substr(22), "==");
}

TEST(Handshake, ChecksReply) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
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
    if (c.wantError[0] == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text, "bad handshake");
      EXPECT_THAT(err.cause, HasSubstr(c.wantError));
    }
  }
}

TEST(Proxy, ChoosesFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    const char* host;
    Env env;
    const char* wantProxy;
    const char* wantNoProxy;
  } cases[] = {
      {"none", "example.org", {}, "", ""},
      {"upper case",
       "example.org",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://p:1",
       ""},
      {"lower case",
       "example.org",
       {{"http_proxy", "http://q:1"}},
       "http://q:1",
       ""},
      {"upper case first",
       "example.org",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:1"}},
       "http://p:1",
       ""},
      {"empty upper case falls back",
       "example.org",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://q:1"}},
       "http://q:1",
       ""},
      {"https variables ignored",
       "example.org",
       {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:1"}},
       "",
       ""},
      {"no-proxy list",
       "example.org",
       {{"HTTP_PROXY", "socks5://p:1"}, {"NO_PROXY", "a,b"}, {"no_proxy", "c"}},
       "socks5://p:1",
       "a,b"},
      {"lower-case no-proxy list",
       "example.org",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "c"}},
       "http://p:1",
       "c"},
      {"localhost direct", "localhost", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
      {"LOCALHOST direct", "LOCALHOST", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
      {"127.0.0.1 direct", "127.0.0.1", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
      {"127.9.8.7 direct", "127.9.8.7", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
      {"::1 direct", "::1", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
      {"mapped loopback direct",
       "::ffff:127.0.0.1",
       {{"HTTP_PROXY", "http://p:1"}},
       "",
       ""},
      {"128.0.0.1 proxied",
       "128.0.0.1",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://p:1",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings p = chooseProxy(c.host, [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string_view()
                               : std::string_view(it->second);
    });
    EXPECT_EQ(p.Proxy, c.wantProxy);
    EXPECT_EQ(p.NoProxy, c.wantNoProxy);
  }
}

// ---- MessageReader over bytes in memory
// ------------------------------------------------

// Feeds `input` to a reader `chunk` bytes at a time and records its replies.
struct ReaderFixture {
  explicit ReaderFixture(std::string input, size_t chunk = 1 << 20)
      : input(std::move(input)),
        reader(
            [this, chunk](char* buf, size_t capacity, size_t* got) -> Error {
              ++sourceCalls;
              *got = std::min({capacity, chunk, this->input.size() - pos});
              std::copy_n(this->input.data() + pos, *got, buf);
              pos += *got;
              return Error{};
            },
            [this](uint8_t op, std::string_view payload) {
              replies.push_back({op, std::string(payload)});
            }) {}

  struct Reply {
    uint8_t Opcode;
    std::string Payload;
    bool operator==(const Reply&) const = default;
  };

  std::string input;
  size_t pos = 0;
  int sourceCalls = 0;
  std::vector<Reply> replies;
  MessageReader reader;
};

std::string closePayload(unsigned code, std::string_view reason = "") {
  std::string p =
      bytes({static_cast<int>(code >> 8), static_cast<int>(code & 0xFF)});
  return p + std::string(reason);
}

TEST(MessageReader, JoinsFragmentsAndAnswersPingsInBetween) {
  ReaderFixture f(serverFrame(0x01, "Hel") + serverFrame(0x89, "p1") +
                  serverFrame(0x00, "lo, ") + serverFrame(0x8A, "pong") +
                  serverFrame(0x80, "world") +
                  serverFrame(0x82, std::string("\x00\xff", 2)));
  uint8_t type = 0;
  uint64_t size = 0;
  std::string data;
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(type, opcode::text);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(data, "Hello, world");
  EXPECT_EQ(f.replies,
            (std::vector<ReaderFixture::Reply>{{opcode::pong, "p1"}}));
  data.clear();
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(type, opcode::binary);
  EXPECT_EQ(data, std::string("\x00\xff", 2));
}

TEST(MessageReader, ReadsAnyLengthFormAndChunking) {
  for (size_t size : {0, 125, 126, 65535, 65536, 300000}) {
    for (size_t chunk : {1, 7, 100000}) {
      SCOPED_TRACE(testing::Message() << size << " in chunks of " << chunk);
      std::string payload(size, 'q');
      if (size > 0) payload.back() = 'z';
      ReaderFixture f(serverFrame(0x81, payload) + serverFrame(0x89, "") +
                          serverFrame(0x81, "next"),
                      chunk);
      uint8_t type = 0;
      uint64_t got = 0;
      std::string data;
      ASSERT_FALSE(f.reader.readMessage(&type, &got, &data));
      EXPECT_EQ(got, size);
      EXPECT_TRUE(data == payload);
      data.clear();
      ASSERT_FALSE(f.reader.readMessage(&type, &got, &data));
      EXPECT_EQ(data, "next");
      EXPECT_EQ(f.replies.size(), 1u);
    }
  }
}

TEST(MessageReader, ReadsPreloadedBytesFirst) {
  std::string first = serverFrame(0x81, "first");
  ReaderFixture f(first.substr(3) + serverFrame(0x81, "second"), 2);
  f.reader.preload(first.substr(0, 3));
  uint8_t type;
  uint64_t size;
  std::string data;
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(data, "first");
  data.clear();
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(data, "second");
}

TEST(MessageReader, AnswersCloseByItsRules) {
  const struct {
    const char* name;
    std::string payload;
    std::string wantReply;
    const char* wantError;
  } cases[] = {
      {"1000 with a reason", closePayload(1000, "bye"), closePayload(1000),
       "closed by peer with status 1000: bye"},
      {"no payload", "", "", "closed by peer without a status"},
      {"one byte", "\x03", "", "closed by peer without a status"},
      {"1001", closePayload(1001), closePayload(1001), "status 1001"},
      {"1003", closePayload(1003), closePayload(1003), "status 1003"},
      {"1007", closePayload(1007), closePayload(1007), "status 1007"},
      {"1013", closePayload(1013), closePayload(1013), "status 1013"},
      {"3000", closePayload(3000), closePayload(3000), "status 3000"},
      {"4999 with UTF-8 reason", closePayload(4999, "\xc3\xa9t\xc3\xa9"),
       closePayload(4999), "status 4999: \xc3\xa9t\xc3\xa9"},
      {"1004", closePayload(1004),
       closePayload(1002, "invalid close code 1004"),
       "protocol violation: invalid close code 1004"},
      {"1005", closePayload(1005),
       closePayload(1002, "invalid close code 1005"),
       "invalid close code 1005"},
      {"1006", closePayload(1006),
       closePayload(1002, "invalid close code 1006"),
       "invalid close code 1006"},
      {"1014", closePayload(1014),
       closePayload(1002, "invalid close code 1014"),
       "invalid close code 1014"},
      {"1015", closePayload(1015),
       closePayload(1002, "invalid close code 1015"),
       "invalid close code 1015"},
      {"999", closePayload(999), closePayload(1002, "invalid close code 999"),
       "invalid close code 999"},
      {"2000", closePayload(2000),
       closePayload(1002, "invalid close code 2000"),
       "invalid close code 2000"},
      {"2999", closePayload(2999),
       closePayload(1002, "invalid close code 2999"),
       "invalid close code 2999"},
      {"5000", closePayload(5000),
       closePayload(1002, "invalid close code 5000"),
       "invalid close code 5000"},
      {"reason not UTF-8", closePayload(1000, "a\xff"),
       closePayload(1002, "close reason is not UTF-8"),
       "protocol violation: close reason is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f(serverFrame(0x81, "before") + serverFrame(0x88, c.payload) +
                    serverFrame(0x81, "never read"));
    uint8_t type;
    uint64_t size;
    ASSERT_FALSE(f.reader.readMessage(&type, &size, nullptr));
    Error err = f.reader.readMessage(&type, &size, nullptr);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.wantError));
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0].Opcode, opcode::close);
    EXPECT_EQ(f.replies[0].Payload, c.wantReply);
  }
}

TEST(MessageReader, AnswersViolationsWith1002) {
  const std::array<uint8_t, 4> mask{1, 2, 3, 4};
  const struct {
    const char* name;
    std::string input;
    const char* wantReason;
  } cases[] = {
      {"RSV1", serverFrame(0xC1, "x"), "reserved bits set"},
      {"RSV2", serverFrame(0xA1, "x"), "reserved bits set"},
      {"RSV3 on a ping", serverFrame(0x99, "x"), "reserved bits set"},
      {"opcode 3", serverFrame(0x83, "x"), "unknown opcode 3"},
      {"opcode 7", serverFrame(0x87, "x"), "unknown opcode 7"},
      {"opcode 0xB", serverFrame(0x8B, "x"), "unknown opcode 11"},
      {"opcode 0xF", serverFrame(0x8F, ""), "unknown opcode 15"},
      {"masked text", serverFrame(0x81, "hi", &mask),
       "masked frame from server"},
      {"masked ping", serverFrame(0x89, "hi", &mask),
       "masked frame from server"},
      {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')),
       "control frame too long"},
      {"close of 126 bytes",
       serverFrame(0x88, closePayload(1000, std::string(124, 'r'))),
       "control frame too long"},
      {"ping without FIN", serverFrame(0x09, "x"), "fragmented control frame"},
      {"text inside a fragmented message",
       serverFrame(0x01, "a") + serverFrame(0x81, "b"),
       "new message inside a fragmented one"},
      {"binary inside a fragmented message",
       serverFrame(0x01, "a") + serverFrame(0x00, "b") + serverFrame(0x02, "c"),
       "new message inside a fragmented one"},
      {"continuation without a message", serverFrame(0x80, "x"),
       "continuation frame without a message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f(c.input + serverFrame(0x81, "never read"));
    uint8_t type;
    uint64_t size;
    Error err = f.reader.readMessage(&type, &size, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              std::string("protocol violation: ") + c.wantReason);
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0].Opcode, opcode::close);
    EXPECT_EQ(f.replies[0].Payload, closePayload(1002, c.wantReason));
  }
}

TEST(MessageReader, ToleratesWhatTheRFCLeavesToTheClient) {
  // Text is not checked for UTF-8; a ping may carry 125 bytes; a control
  // frame may fall between fragments.
  ReaderFixture f(serverFrame(0x01, "\xff\xfe") +
                  serverFrame(0x89, std::string(125, 'p')) +
                  serverFrame(0x80, "\xc0"));
  uint8_t type;
  uint64_t size;
  std::string data;
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(data, "\xff\xfe\xc0");
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(f.replies[0].Payload, std::string(125, 'p'));
}

TEST(MessageReader, EndOfStreamFailsForGood) {
  for (size_t cut : {0, 1, 3, 7}) {
    SCOPED_TRACE(cut);
    ReaderFixture f(serverFrame(0x81, "abcdef").substr(0, cut));
    uint8_t type;
    uint64_t size;
    Error err = f.reader.readMessage(&type, &size, nullptr);
    EXPECT_EQ(err.message(), "connection ended without a close frame");
    int calls = f.sourceCalls;
    EXPECT_EQ(f.reader.readMessage(&type, &size, nullptr).message(),
              err.message());
    EXPECT_EQ(f.sourceCalls, calls);
    EXPECT_TRUE(f.replies.empty());
  }
}

TEST(MessageReader, ViolationIsFinal) {
  ReaderFixture f(serverFrame(0xC1, "x") + serverFrame(0x81, "ok"));
  uint8_t type;
  uint64_t size;
  Error first = f.reader.readMessage(&type, &size, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(f.reader.readMessage(&type, &size, nullptr).message(),
            first.message());
  EXPECT_EQ(f.replies.size(), 1u);
}

// ---- The connection against a byte-level server
// ----------------------------------------

// Opens a client on `server`, which answers the handshake with `extra`
// appended to its reply.
std::unique_ptr<WebSocket> openOn(RawServer& server,
                                  std::string_view extra = "",
                                  std::string_view target = "/ws/bot?token=t") {
  std::unique_ptr<WebSocket> ws;
  auto opened = std::async(std::launch::async, [&] {
    return WebSocket::open(server.url(target), &ws, 10s);
  });
  if (server.accept()) server.replySwitching(extra);
  Error err = opened.get();
  EXPECT_FALSE(err) << err.message();
  return ws;
}

TEST(Connection, SendsHandshakeRequestAndKeepsFirstFrames) {
  RawServer server;
  // The first frames arrive in the same write as the reply.
  auto ws = openOn(server, serverFrame(0x81, "one") + serverFrame(0x81, "two"),
                   "/ws/bot?token=a&b=%41+ c");
  ASSERT_TRUE(ws);
  EXPECT_EQ(server.request(),
            "GET /ws/bot?token=a&b=%41+ c HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Upgrade: websocket\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Key: " +
                server.requestHeader("Sec-WebSocket-Key") +
                "\r\n"
                "Sec-WebSocket-Version: 13\r\n"
                "User-Agent: Tarnwick\r\n"
                "\r\n");
  uint8_t type;
  uint64_t size;
  std::string data;
  ASSERT_FALSE(ws->readMessage(&type, &size, &data));
  EXPECT_EQ(data, "one");
  data.clear();
  ASSERT_FALSE(ws->readMessage(&type, &size, &data));
  EXPECT_EQ(data, "two");

  RawServer second;
  openOn(second);
  EXPECT_NE(second.requestHeader("Sec-WebSocket-Key"),
            server.requestHeader("Sec-WebSocket-Key"));
}

TEST(Connection, OpenFailures) {
  const struct {
    const char* name;
    std::string reply;  // nullptr-like "" means: never answer
    const char* wantError;
  } cases[] = {
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "bad handshake: status 200"},
      {"status 401", "HTTP/1.1 401 Unauthorized\r\n\r\n",
       "bad handshake: status 401"},
      {"status 404", "HTTP/1.1 404 Not Found\r\n\r\n",
       "bad handshake: status 404"},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "bad handshake: wrong Sec-WebSocket-Accept"},
      {"closed before the reply", "CLOSE",
       "handshake: connection closed before"},
      {"never answers", "", "handshake: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    std::unique_ptr<WebSocket> ws;
    auto opened = std::async(std::launch::async, [&] {
      return WebSocket::open(server.url("/ws/bot?token=SECRET"), &ws, 500ms);
    });
    ASSERT_TRUE(server.accept());
    if (c.reply == "CLOSE") {
      server.dropClient();
    } else if (!c.reply.empty()) {
      server.sendRaw(c.reply);
    }
    Error err = opened.get();
    EXPECT_EQ(err.message().substr(0, strlen(c.wantError)), c.wantError)
        << err.message();
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("SECRET")));
    EXPECT_FALSE(ws);
  }
}

TEST(Connection, RefusedAndUnparsableURLsFail) {
  uint16_t port;
  {
    RawServer closed;
    port = closed.port();
  }
  std::unique_ptr<WebSocket> ws;
  Error err = WebSocket::open(
      "ws://127.0.0.1:" + std::to_string(port) + "/ws/bot?token=SECRET", &ws,
      5s);
  EXPECT_EQ(err.text, "connect");
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("SECRET")));
  err = WebSocket::open("ws://a b/ws/bot?token=SECRET", &ws, 5s);
  EXPECT_EQ(err.message(), "malformed ws URL: invalid byte in host");
}

TEST(Connection, CutsTextIntoMaskedFramesOf4096) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  const struct {
    size_t size;
    std::vector<size_t> frames;
    std::string wantLength;  // byte 1 and extended length of the first frame
  } cases[] = {
      {1, {1}, bytes({0x81})},
      {125, {125}, bytes({0xFD})},
      {126, {126}, bytes({0xFE, 0x00, 0x7E})},
      {4096, {4096}, bytes({0xFE, 0x10, 0x00})},
      {4097, {4096, 1}, bytes({0xFE, 0x10, 0x00})},
      {8192, {4096, 4096}, bytes({0xFE, 0x10, 0x00})},
      {10000, {4096, 4096, 1808}, bytes({0xFE, 0x10, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i)
      text[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(ws->writeText(text));
    std::string joined;
    std::set<std::array<uint8_t, 4>> masks;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      ClientFrame f;
      ASSERT_TRUE(server.readFrame(&f));
      bool last = i + 1 == c.frames.size();
      EXPECT_EQ(static_cast<uint8_t>(f.Raw[0]),
                (last ? 0x80 : 0x00) | (i == 0 ? 0x1 : 0x0));
      EXPECT_TRUE(f.Masked);
      EXPECT_EQ(f.Length, c.frames[i]);
      if (i == 0) {
        EXPECT_EQ(f.Raw.substr(1, c.wantLength.size()), c.wantLength);
      }
      masks.insert(f.Mask);
      joined += f.Payload;
    }
    EXPECT_EQ(masks.size(), c.frames.size());
    EXPECT_TRUE(joined == text);
  }
}

TEST(Connection, AnswersPingsOnceReadingStarts) {
  RawServer server;
  // A ping that arrives before anyone reads waits in the socket.
  auto ws = openOn(server, serverFrame(0x89, "early"));
  ASSERT_TRUE(ws);
  ClientFrame f;
  EXPECT_FALSE(server.readFrame(&f, 100ms));

  server.sendRaw(serverFrame(0x01, "a") + serverFrame(0x89, "mid") +
                 serverFrame(0x80, "b"));
  uint8_t type;
  uint64_t size;
  std::string data;
  ASSERT_FALSE(ws->readMessage(&type, &size, &data));
  EXPECT_EQ(data, "ab");
  for (const char* want : {"early", "mid"}) {
    ASSERT_TRUE(server.readFrame(&f));
    EXPECT_EQ(static_cast<uint8_t>(f.Raw[0]), 0x8A);
    EXPECT_TRUE(f.Masked);
    EXPECT_EQ(f.Payload, want);
  }
}

TEST(Connection, ClosesAndFailsLaterSends) {
  const struct {
    const char* name;
    std::string closePayload;
    std::string wantReply;
  } cases[] = {
      {"1000 with a reason", closePayload(1000, "bye"), closePayload(1000)},
      {"empty", "", ""},
      {"one byte", "x", ""},
      {"1005", closePayload(1005),
       closePayload(1002, "invalid close code 1005")},
      {"2000", closePayload(2000),
       closePayload(1002, "invalid close code 2000")},
      {"reason not UTF-8", closePayload(1000, "\xe2\x82"),
       closePayload(1002, "close reason is not UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    auto ws = openOn(server);
    ASSERT_TRUE(ws);
    server.sendRaw(serverFrame(0x88, c.closePayload));
    uint8_t type;
    uint64_t size;
    ASSERT_TRUE(ws->readMessage(&type, &size));
    ClientFrame f;
    ASSERT_TRUE(server.readFrame(&f));
    EXPECT_EQ(static_cast<uint8_t>(f.Raw[0]), 0x88);
    EXPECT_TRUE(f.Masked);
    EXPECT_EQ(f.Payload, c.wantReply);
    // Nothing may follow a close frame: sends fail at once.
    EXPECT_EQ(ws->writeText("after").message(), "close frame sent");
    EXPECT_EQ(ws->writeText("again").message(), "close frame sent");
    EXPECT_FALSE(server.readFrame(&f, 100ms));
  }
}

TEST(Connection, MaskedServerFrameIsAnsweredWith1002) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  const std::array<uint8_t, 4> mask{9, 8, 7, 6};
  server.sendRaw(serverFrame(0x81, "masked", &mask));
  uint8_t type;
  uint64_t size;
  EXPECT_EQ(ws->readMessage(&type, &size).message(),
            "protocol violation: masked frame from server");
  ClientFrame f;
  ASSERT_TRUE(server.readFrame(&f));
  EXPECT_EQ(f.Opcode, opcode::close);
  EXPECT_EQ(f.Payload, closePayload(1002, "masked frame from server"));
  EXPECT_TRUE(ws->writeText("x"));
}

// Resident memory of this process in kilobytes.
long residentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Connection, DiscardsLargeMessageInConstantMemory) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  constexpr uint64_t size = 48 << 20;
  long before = residentKB();
  std::atomic<long> peak{before};
  std::thread sender([&] {
    std::string header = bytes({0x82, 0x7F});
    for (int s = 56; s >= 0; s -= 8)
      header += static_cast<char>((size >> s) & 0xFF);
    server.sendRaw(header);
    std::string chunk(1 << 20, 'm');
    for (uint64_t sent = 0; sent < size; sent += chunk.size()) {
      server.sendRaw(chunk);
      peak = std::max(peak.load(), residentKB());
    }
    server.sendRaw(serverFrame(0x81, "after"));
  });
  uint8_t type;
  uint64_t got = 0;
  Error err = ws->readMessage(&type, &got);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, size);
  std::string data;
  EXPECT_FALSE(ws->readMessage(&type, &got, &data));
  EXPECT_EQ(data, "after");
  sender.join();
  // The sender's own chunk and the socket buffers aside, nothing grows.
  EXPECT_LT(peak - before, 16 * 1024) << "KB";
}

TEST(Connection, TCPDropFailsReadsThenSends) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    RawServer server;
    auto ws = openOn(server);
    ASSERT_TRUE(ws);
    server.dropClient(reset);
    uint8_t type;
    uint64_t size;
    Error err = ws->readMessage(&type, &size);
    EXPECT_EQ(err.message(), reset ? "read: Connection reset by peer"
                                   : "connection ended without a close frame");
    // The system may take a send or two before it reports the broken
    // connection; from the first failure on, every send fails the same way.
    Error first;
    for (int i = 0; i < 100 && !first; ++i) {
      first = ws->writeText(std::string(1000, 'x'));
      if (!first) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first.text, "write");
    EXPECT_EQ(ws->writeText("later").message(), first.message());
  }
}

TEST(Connection, PingReplyGivesUpWhileASendHoldsTheLock) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  // The server reads nothing, so this send fills the socket buffers and
  // blocks holding the write lock.
  const std::string big(32 << 20, 'b');
  auto sending =
      std::async(std::launch::async, [&] { return ws->writeText(big); });
  // Should a check fail, the dropped connection ends the blocked send.
  struct DropOnExit {
    RawServer& server;
    ~DropOnExit() { server.dropClient(); }
  } dropOnExit{server};
  ASSERT_TRUE(server.waitForStall());
  server.sendRaw(serverFrame(0x89, "ping") + serverFrame(0x81, "after"));
  uint8_t type;
  uint64_t size;
  std::string data;
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(ws->readMessage(&type, &size, &data));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(data, "after");
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s);
  // The data message arrives whole, with no pong inside it.
  std::string joined;
  ClientFrame f;
  while (joined.size() < big.size() && server.readFrame(&f)) {
    ASSERT_NE(f.Opcode, opcode::pong);
    joined += f.Payload;
  }
  EXPECT_EQ(joined.size(), big.size());
  EXPECT_FALSE(sending.get());
}

std::string pingPayload(int i) {
  std::string payload = std::to_string(i);
  payload.insert(payload.begin(), 'p');
  return payload;
}

TEST(Connection, ReaderAndWriterRunTogether) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  constexpr int messages = 100, pings = 100;
  std::thread reader([&] {
    uint8_t type;
    uint64_t size;
    while (!ws->readMessage(&type, &size)) {
    }
  });
  std::thread pinger([&] {
    for (int i = 0; i < pings; ++i) {
      server.sendRaw(serverFrame(0x89, pingPayload(i)) +
                     serverFrame(0x81, "m"));
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < messages; ++i) {
      std::string text(5000, static_cast<char>('a' + i % 26));
      EXPECT_FALSE(ws->writeText(text));
    }
  });
  // Frames never mix: every frame parses, pongs come in order, and each
  // data message is a text frame and one continuation of its own letter.
  int pongs = 0, done = 0;
  std::string current;
  ClientFrame f;
  while ((pongs < pings || done < messages) && server.readFrame(&f)) {
    ASSERT_TRUE(f.Masked);
    if (f.Opcode == opcode::pong) {
      EXPECT_EQ(f.Payload, pingPayload(pongs));
      ++pongs;
      continue;
    }
    ASSERT_EQ(f.Opcode, current.empty() ? opcode::text : opcode::continuation);
    current += f.Payload;
    if (f.Fin) {
      EXPECT_EQ(current, std::string(5000, static_cast<char>('a' + done % 26)));
      current.clear();
      ++done;
    }
  }
  EXPECT_EQ(pongs, pings);
  EXPECT_EQ(done, messages);
  pinger.join();
  writer.join();
  server.sendRaw(serverFrame(0x88, closePayload(1000)));
  reader.join();
  ASSERT_TRUE(server.readFrame(&f));
  EXPECT_EQ(f.Payload, closePayload(1000));
}

}  // namespace
