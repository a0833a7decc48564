// The WebSocket connection against a byte-level test server on loopback.
#include "websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "local_server.h"
#include "raw_ws_server.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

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

// Reads the next messages and checks their texts.
void expectMessages(WebSocket& ws, std::initializer_list<std::string> want) {
  for (const std::string& text : want) {
    uint8_t type;
    uint64_t size;
    std::string data;
    ASSERT_FALSE(ws.readMessage(&type, &size, &data));
    EXPECT_EQ(data, text);
  }
}

// The opening handshake request that `server` must have received for
// `target` on `host` and its own port.
std::string handshakeRequest(const RawServer& server, const std::string& host,
                             const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" +
         std::to_string(server.port()) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         server.requestHeader("Sec-WebSocket-Key") +
         "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Tarnwick\r\n\r\n";
}

TEST(Connection, SendsHandshakeRequestAndKeepsFirstFrames) {
  RawServer server;
  // The first frames arrive in the same write as the reply.
  auto ws = openOn(server, serverFrame(0x81, "one") + serverFrame(0x81, "two"),
                   "/ws/bot?token=a&b=%41+ c");
  ASSERT_TRUE(ws);
  EXPECT_EQ(server.request(),
            handshakeRequest(server, "127.0.0.1", "/ws/bot?token=a&b=%41+ c"));
  expectMessages(*ws, {"one", "two"});

  RawServer second;
  openOn(second);
  EXPECT_NE(second.requestHeader("Sec-WebSocket-Key"),
            server.requestHeader("Sec-WebSocket-Key"));
}

// Handshake replies that fail the open, each with the error it gives.
const struct {
  const char* name;
  std::string reply;  // "" means: never answer; "CLOSE": end the connection
  const char* wantError;
} kBadHandshakes[] = {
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
    {"closed before the reply", "CLOSE", "handshake: connection closed before"},
    {"never answers", "", "handshake: timed out"},
};

TEST(Connection, OpenFailures) {
  for (const auto& c : kBadHandshakes) {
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

// Whole, or handed over in pieces of any size, a text goes out in the same
// frames.
TEST(Connection, CutsTextIntoMaskedFramesOf4096) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  const struct {
    size_t size;
    std::vector<size_t> frames;
    std::string wantLength;  // byte 1 and extended length of the first frame
  } cases[] = {
      {0, {0}, bytes({0x80})},
      {1, {1}, bytes({0x81})},
      {125, {125}, bytes({0xFD})},
      {126, {126}, bytes({0xFE, 0x00, 0x7E})},
      {4096, {4096}, bytes({0xFE, 0x10, 0x00})},
      {4097, {4096, 1}, bytes({0xFE, 0x10, 0x00})},
      {8192, {4096, 4096}, bytes({0xFE, 0x10, 0x00})},
      {10000, {4096, 4096, 1808}, bytes({0xFE, 0x10, 0x00})},
  };
  // 0: writeText; else TextMessage with pieces of that many bytes.
  for (size_t piece : {0, 1, 100, 4095, 4096, 4097, 9000}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.size << " bytes, pieces of " << piece);
      std::string text(c.size, '\0');
      for (size_t i = 0; i < c.size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
      if (piece == 0) {
        ASSERT_FALSE(ws->writeText(text));
      } else {
        WebSocket::TextMessage message(*ws);
        for (size_t at = 0; at < text.size(); at += piece) {
          message.append(std::string_view(text).substr(at, piece));
        }
        ASSERT_FALSE(message.finish());
      }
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

// A send that the server does not read blocks holding the write lock; a
// ping's reply then waits a second for the lock and is dropped, while the
// reader goes on. With `proxied`, buffers of the proxies' lie between the
// server and the client: the server's fills first, so the send may still
// move when the ping comes, and the reply may go out between two frames.
// What holds there is that the reader reads while the send is blocked.
void expectPingReplyGivesUp(RawServer& server, WebSocket& ws,
                            bool proxied = false) {
  // The server reads nothing, so this send fills the socket buffers and
  // blocks holding the write lock.
  const std::string big(32 << 20, 'b');
  auto sending =
      std::async(std::launch::async, [&] { return ws.writeText(big); });
  // Declared before the drop below, so that a failed check drops the
  // connection, which ends the blocked send and then this read, before the
  // read is waited for.
  std::future<Error> reading;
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
  reading = std::async(std::launch::async,
                       [&] { return ws.readMessage(&type, &size, &data); });
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready)
      << "the pong waits for the write lock without limit";
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reading.get());
  EXPECT_EQ(data, "after");
  if (proxied) {
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout);
  } else {
    EXPECT_GE(waited, 900ms);
  }
  // The data message arrives whole, with no pong inside it.
  std::string joined;
  ClientFrame f;
  while (joined.size() < big.size() && server.readFrame(&f)) {
    if (proxied && f.Opcode == opcode::pong) {
      EXPECT_EQ(f.Payload, "ping");
      continue;
    }
    ASSERT_NE(f.Opcode, opcode::pong);
    joined += f.Payload;
  }
  EXPECT_EQ(joined.size(), big.size());
  EXPECT_FALSE(sending.get());
}

TEST(Connection, PingReplyGivesUpWhileASendHoldsTheLock) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  expectPingReplyGivesUp(server, *ws);
}

std::string pingPayload(int i) {
  std::string payload = std::to_string(i);
  payload.insert(payload.begin(), 'p');
  return payload;
}

// The reader thread answers a flood of pings while the main thread sends
// `messages` texts of `size` bytes. Frames never mix: every frame parses,
// pongs come in order, and each data message arrives whole and in order.
void runReaderAndWriterTogether(RawServer& server, WebSocket& ws, int messages,
                                size_t size) {
  constexpr int pings = 100;
  std::thread reader([&] {
    uint8_t type;
    uint64_t got;
    while (!ws.readMessage(&type, &got)) {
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
      std::string text(size, static_cast<char>('a' + i % 26));
      EXPECT_FALSE(ws.writeText(text));
    }
  });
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
    ASSERT_LE(f.Payload.size(), maxFramePayload);
    current += f.Payload;
    if (f.Fin) {
      EXPECT_EQ(current, std::string(size, static_cast<char>('a' + done % 26)));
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

TEST(Connection, ReaderAndWriterRunTogether) {
  RawServer server;
  auto ws = openOn(server);
  ASSERT_TRUE(ws);
  runReaderAndWriterTogether(server, *ws, 100, 5000);
}

// ---- Through an HTTPS proxy -------------------------------------------------

// A byte-level server behind stunnel4 and tinyproxy. The client names it
// "127.1:PORT", which the loopback rule does not send direct.
struct BehindHTTPSProxy {
  RawServer server;
  HttpsProxy proxy{server.port()};
  std::string proxyURL = proxy.url();

  std::string url(std::string_view target = "/ws/bot?token=t") const {
    return "ws://127.1:" + std::to_string(server.port()) + std::string(target);
  }
  DialOptions options() const {
    DialOptions o;
    o.env = [this](std::string_view name) -> std::string_view {
      return name == "HTTP_PROXY" ? std::string_view(proxyURL) : "";
    };
    o.proxyCAFile = proxy.caFile();
    return o;
  }
  std::unique_ptr<WebSocket> open(std::string_view extra = "",
                                  std::string_view target = "/ws/bot?token=t") {
    std::unique_ptr<WebSocket> ws;
    auto opened = std::async(std::launch::async, [&] {
      return WebSocket::open(url(target), &ws, 10s, options());
    });
    if (server.accept()) server.replySwitching(extra);
    Error err = opened.get();
    EXPECT_FALSE(err) << err.message();
    return ws;
  }
};

TEST(Connection, HTTPSProxyCarriesHandshakeAndFirstFrames) {
  BehindHTTPSProxy p;
  ASSERT_TRUE(p.proxy.ready);
  auto ws = p.open(serverFrame(0x81, "one") + serverFrame(0x81, "two"),
                   "/ws/bot?token=a&b");
  ASSERT_TRUE(ws);
  EXPECT_EQ(p.server.request(),
            handshakeRequest(p.server, "127.1", "/ws/bot?token=a&b"));
  expectMessages(*ws, {"one", "two"});
  // A message larger than one TLS record arrives whole.
  const std::string big(100000, 'z');
  p.server.sendRaw(serverFrame(0x82, big));
  expectMessages(*ws, {big});
  // tinyproxy logs the CONNECT after it answered it.
  EXPECT_EQ(p.proxy.tunnels(), 1);
}

TEST(Connection, OpenFailuresThroughHTTPSProxy) {
  for (const auto& c : kBadHandshakes) {
    SCOPED_TRACE(c.name);
    BehindHTTPSProxy p;
    ASSERT_TRUE(p.proxy.ready);
    std::unique_ptr<WebSocket> ws;
    auto opened = std::async(std::launch::async, [&] {
      return WebSocket::open(p.url("/ws/bot?token=SECRET"), &ws, 2s,
                             p.options());
    });
    ASSERT_TRUE(p.server.accept());
    if (c.reply == "CLOSE") {
      p.server.dropClient();
    } else if (!c.reply.empty()) {
      p.server.sendRaw(c.reply);
    }
    Error err = opened.get();
    EXPECT_EQ(err.message().substr(0, strlen(c.wantError)), c.wantError)
        << err.message();
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("SECRET")));
    EXPECT_FALSE(ws);
  }
  // A proxy that never answers the TLS handshake: the open's one limit
  // covers it too.
  RawServer silent;  // listens, never speaks
  std::string proxyURL = "https://127.0.0.1:" + std::to_string(silent.port());
  DialOptions options;
  options.env = [&](std::string_view name) -> std::string_view {
    return name == "HTTP_PROXY" ? std::string_view(proxyURL) : "";
  };
  std::unique_ptr<WebSocket> ws;
  auto start = std::chrono::steady_clock::now();
  Error err =
      WebSocket::open("ws://127.1:1/ws/bot?token=SECRET", &ws, 500ms, options);
  EXPECT_EQ(err.text, "connect");
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("SECRET")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The blocked send waits outside the I/O lock, so the reader still reads.
TEST(Connection, ReaderReadsWhileASendIsBlockedThroughHTTPSProxy) {
  BehindHTTPSProxy p;
  ASSERT_TRUE(p.proxy.ready);
  auto ws = p.open();
  ASSERT_TRUE(ws);
  expectPingReplyGivesUp(p.server, *ws, /*proxied=*/true);
}

TEST(Connection, ReaderAndWriterRunTogetherThroughHTTPSProxy) {
  BehindHTTPSProxy p;
  ASSERT_TRUE(p.proxy.ready);
  auto ws = p.open();
  ASSERT_TRUE(ws);
  // Five frames a message: 4096 * 4 + 3616 bytes.
  runReaderAndWriterTogether(p.server, *ws, 200, 20000);
  EXPECT_EQ(p.proxy.tunnels(), 1);
}

}  // namespace
