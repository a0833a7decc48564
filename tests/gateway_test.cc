// The gateway: its URL, its message, and the whole connection against an
// independent WebSocket server (python3-websockets) directly and through
// real proxies.
#include "gateway.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "local_server.h"
#include "raw_ws_server.h"
#include "test_util.h"
#include "websocket.h"
#include "websocket_handshake.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

TEST(GatewayURL, BuildsAndParses) {
  const struct {
    const char* name;
    std::string host;
    std::string token;
    std::string wantURL;
    std::string wantTarget;  // empty: the open's parse fails
    const char* wantHostHeader;
  } cases[] = {
      {"default host", "localhost:8080", "abc",
       "ws://localhost:8080/ws/bot?token=abc", "/ws/bot?token=abc",
       "localhost:8080"},
      {"no port", "chat.example.org", "abc",
       "ws://chat.example.org/ws/bot?token=abc", "/ws/bot?token=abc",
       "chat.example.org"},
      {"IPv6 with port", "[::1]:8080", "abc",
       "ws://[::1]:8080/ws/bot?token=abc", "/ws/bot?token=abc", "[::1]:8080"},
      {"IPv6 without port", "[fe80::1]", "abc",
       "ws://[fe80::1]/ws/bot?token=abc", "/ws/bot?token=abc", "[fe80::1]"},
      {"host with a blank", "chat host:80", "abc",
       "ws://chat%20host:80/ws/bot?token=abc", "", nullptr},
      {"host with /", "a/b", "abc", "ws://a%2Fb/ws/bot?token=abc", "", nullptr},
      {"host with ?", "a?b", "abc", "ws://a%3Fb/ws/bot?token=abc", "", nullptr},
      {"host with #", "a#b", "abc", "ws://a%23b/ws/bot?token=abc", "", nullptr},
      {"host with @", "u@h", "abc", "ws://u%40h/ws/bot?token=abc", "", nullptr},
      {"host with %", "a%41", "abc", "ws://a%2541/ws/bot?token=abc", "",
       nullptr},
      {"host with a control byte", "a\tb", "abc", "ws://a%09b/ws/bot?token=abc",
       "", nullptr},
      {"whole URL as host", "ws://h:1", "abc",
       "ws://ws:%2F%2Fh:1/ws/bot?token=abc", "", nullptr},
      {"bad port", "h:80x", "abc", "ws://h:80x/ws/bot?token=abc", "", nullptr},
      {"non-ASCII host escaped, parsed", "caf\xc3\xa9", "abc",
       "ws://caf%C3%A9/ws/bot?token=abc", "/ws/bot?token=abc", "caf%C3%A9"},
      {"token with & = % +", "h", "a&b=c%2+d", "ws://h/ws/bot?token=a&b=c%2+d",
       "/ws/bot?token=a&b=c%2+d", "h"},
      {"token with ? and non-ASCII", "h", "a?b\xc3\xa9",
       "ws://h/ws/bot?token=a?b\xc3\xa9", "/ws/bot?token=a?b\xc3\xa9", "h"},
      {"token with a blank", "h", "a b", "ws://h/ws/bot?token=a b",
       "/ws/bot?token=a b", "h"},
      {"token with #", "h", "ab#cd", "ws://h/ws/bot?token=ab#cd",
       "/ws/bot?token=ab", "h"},
      {"token with a control byte", "h", "a\x01", "ws://h/ws/bot?token=a\x01",
       "", nullptr},
      {"token with a control byte after #", "h", "a#\x01",
       "ws://h/ws/bot?token=a#\x01", "/ws/bot?token=a", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = gatewayURL(c.host, c.token);
    EXPECT_EQ(url, c.wantURL);
    EXPECT_EQ(
        redactedGatewayURL(c.host),
        c.wantURL.substr(0, c.wantURL.find("?token=")) + "?token=REDACTED");
    WebSocketURL parsed;
    Error err = parseWebSocketURL(url, &parsed);
    if (c.wantTarget.empty()) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), Not(HasSubstr(c.token)));
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(parsed.Target, c.wantTarget);
      EXPECT_EQ(parsed.HostHeader, c.wantHostHeader);
    }
  }
}

TEST(GatewayMessage, WireForm) {
  const struct {
    const char* name;
    std::string channelID;
    std::string content;
    std::string want;
  } cases[] = {
      {"example with every common escape", "42", "x<2 & \"y\"\nz",
       R"({"payload":{"channel_id":"42","content":"x\u003c2 \u0026 \"y\"\nz"},)"
       R"("type":"SEND_MESSAGE"})"},
      {"id kept as text, blank and tab", " 7\t", "",
       R"({"payload":{"channel_id":" 7\t","content":""},"type":"SEND_MESSAGE"})"},
      {"announcement stays raw but for line feeds", "1",
       "\U0001F3AE **FREE ON STEAM** \U0001F3AE\n**A>B**\n~~$9.99~~ \u2192 "
       "**FREE**\nhttps://store.steampowered.com/app/10",
       "{\"payload\":{\"channel_id\":\"1\",\"content\":\"\U0001F3AE **FREE ON "
       "STEAM** \U0001F3AE\\n**A\\u003eB**\\n~~$9.99~~ \u2192 "
       "**FREE**\\nhttps://store.steampowered.com/app/10\"},\"type\":"
       "\"SEND_MESSAGE\"}"},
      {"ill-formed bytes and separators", "c\xff", "\xe2\x86x\u2028\\\x1b\x7f",
       R"({"payload":{"channel_id":"c\ufffd","content":"\ufffd\ufffdx\u2028\\\u001b)"
       "\x7f"
       R"("},"type":"SEND_MESSAGE"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeGatewayMessage(c.channelID, c.content), c.want);
  }
  // 64 fixed bytes plus the escaped id and text.
  EXPECT_EQ(encodeGatewayMessage("42", "x<2 & \"y\"\nz").size(), 90u);
  EXPECT_EQ(encodeGatewayMessage("", "").size(), 64u);
}

// Runs `body` in a child process with standard error captured; for the
// paths that end the process.
struct ChildRun {
  int exitCode = -1;
  std::string stderrText;
};
ChildRun runInChild(const std::function<void()>& body) {
  ChildRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    body();
    _exit(0);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    run.stderrText.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

TEST(ConnectGateway, DialFailuresEndTheProcessWithoutTheToken) {
  uint16_t closedPort = pickFreePort();
  const struct {
    const char* name;
    std::string host;
    std::string token;
    std::string wantLines;
  } cases[] = {
      {"host with a blank", "chat host", "SECRET",
       "Tarnwick bot connecting to ws://chat%20host/ws/bot?token=REDACTED\n"
       "dial:malformed ws URL: invalid byte in host\n"},
      {"bad port", "localhost:http", "SECRET",
       "Tarnwick bot connecting to ws://localhost:http/ws/bot?token=REDACTED\n"
       "dial:malformed ws URL: port is not a number\n"},
      {"control byte in the token", "localhost", "SECRET\x01",
       "Tarnwick bot connecting to ws://localhost/ws/bot?token=REDACTED\n"
       "dial:malformed ws URL: control byte in URL\n"},
      {"refused", "127.0.0.1:" + std::to_string(closedPort), "SECRET",
       "Tarnwick bot connecting to ws://127.0.0.1:" +
           std::to_string(closedPort) +
           "/ws/bot?token=REDACTED\ndial:connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = runInChild([&] { connectGateway(c.host, c.token); });
    EXPECT_EQ(run.exitCode, 1);
    std::string lines = stripLogPrefixes(run.stderrText);
    EXPECT_EQ(lines.substr(0, c.wantLines.size()), c.wantLines);
    EXPECT_THAT(lines, Not(HasSubstr("SECRET")));
  }
}

// Quotes `text` the way the peer prints a message (json.dumps with
// ensure_ascii off): only quotation marks and backslashes, as the gateway
// message holds no raw control characters.
std::string peerLine(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads peer lines until one equals `want`, or fails.
void expectPeerLine(GatewayPeer& peer, const std::string& want) {
  std::string line;
  ASSERT_TRUE(peer.process.readLine(&line)) << "waiting for " << want;
  EXPECT_EQ(line, want);
}

// What the bot does on an open connection: a send before the reader starts
// goes out; then the reader, started into `reader`, answers pings and drains
// a large message while sends go on.
void exerciseConnection(GatewayPeer& peer, GatewayConnection& conn,
                        std::thread* reader) {
  const std::string text = "\U0001F3AE **FREE** <&>\n\u2192 \"q\" \\";
  ASSERT_FALSE(sendMessage(conn, "42", text));
  expectPeerLine(peer, peerLine(encodeGatewayMessage("42", text)));

  *reader = std::thread([&conn] { runReader(conn); });
  peer.process.writeLine("ping hello");
  expectPeerLine(peer, "pong \"hello\"");
  peer.process.writeLine("sendbig 5000000");
  peer.process.writeLine("ping after");
  expectPeerLine(peer, "pong \"after\"");
  std::string longText(100000, 'L');
  ASSERT_FALSE(sendMessage(conn, "7", longText));
  expectPeerLine(peer, peerLine(encodeGatewayMessage("7", longText)));
}

TEST(ConnectGateway, TalksToAnIndependentPeer) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  std::string host = "127.0.0.1:" + std::to_string(peer.port);

  testing::internal::CaptureStderr();
  auto conn = connectGateway(host, "tok&=%+\xc3\xa9#fragment");
  ASSERT_TRUE(conn);
  expectPeerLine(peer, "connected \"/ws/bot?token=tok&=%+\xc3\xa9\"");

  std::thread reader;
  exerciseConnection(peer, *conn, &reader);

  peer.process.writeLine("close 1000 bye");
  reader.join();
  std::string log = stripLogPrefixes(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, "Tarnwick bot connecting to ws://" + host +
                     "/ws/bot?token=REDACTED\n"
                     "Tarnwick bot connected!\n"
                     "ws read: closed by peer with status 1000: bye\n");
  EXPECT_EQ(sendMessage(*conn, "42", "lost").message(), "close frame sent");
  conn.reset();
  expectPeerLine(peer, "closed 1000 \"\"");
}

TEST(ConnectGateway, ReaderLogsADroppedConnection) {
  auto peer = std::make_unique<GatewayPeer>();
  ASSERT_NE(peer->port, 0);
  uint16_t port = peer->port;
  testing::internal::CaptureStderr();
  auto conn = connectGateway("127.0.0.1:" + std::to_string(peer->port), "t");
  expectPeerLine(*peer, "connected \"/ws/bot?token=t\"");
  std::thread reader([&] { runReader(*conn); });
  // The peer process dies; its socket closes without a close frame.
  peer->process.kill();
  reader.join();
  EXPECT_EQ(
      stripLogPrefixes(testing::internal::GetCapturedStderr()),
      "Tarnwick bot connecting to ws://127.0.0.1:" + std::to_string(port) +
          "/ws/bot?token=REDACTED\n"
          "Tarnwick bot connected!\n"
          "ws read: connection ended without a close frame\n");
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    err = sendMessage(*conn, "1", "x");
    if (!err) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(err.text, "write");
  EXPECT_EQ(sendMessage(*conn, "1", "y").message(), err.message());
}

// The peer's close reason is outside text: it cannot forge a log entry or
// reach the operator's terminal as a control sequence.
TEST(ConnectGateway, ReaderLogsAHostileCloseReasonOnOneLine) {
  RawServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  testing::internal::CaptureStderr();
  auto connected =
      std::async(std::launch::async, [&] { return connectGateway(host, "t"); });
  ASSERT_TRUE(server.accept());
  const std::string reason = "x\n2030/01/01 00:00:00 Posted: Forged\r\x1b[2J";
  server.replySwitching(serverFrame(0x88, std::string("\x03\xe8", 2) + reason));
  std::unique_ptr<GatewayConnection> conn = connected.get();
  ASSERT_TRUE(conn);
  runReader(*conn);
  EXPECT_EQ(stripLogPrefixes(testing::internal::GetCapturedStderr()),
            "Tarnwick bot connecting to ws://" + host +
                "/ws/bot?token=REDACTED\n"
                "Tarnwick bot connected!\n"
                "ws read: closed by peer with status 1000: "
                "x\\n2030/01/01 00:00:00 Posted: Forged\\r\\x1b[2J\n");
}

// The given HTTP proxy variables, and the others of the four unset.
ScopedEnv::Vars httpProxyVars(
    std::initializer_list<std::pair<std::string, std::string>> given) {
  ScopedEnv::Vars vars{{"HTTP_PROXY", std::nullopt},
                       {"http_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt}};
  for (const auto& [name, value] : given) {
    for (auto& var : vars) {
      if (var.first == name) var.second = value;
    }
  }
  return vars;
}

// Opens ws://HOST:PORT/ws/bot through whatever proxy the options' (by
// default the process's) environment names, sends one text and checks that
// the peer got it.
void expectRoundTrip(GatewayPeer& peer, const std::string& host,
                     const std::string& token,
                     const DialOptions& options = {}) {
  std::unique_ptr<WebSocket> ws;
  Error err = WebSocket::open(gatewayURL(host, token), &ws, 10s, options);
  ASSERT_FALSE(err) << err.message();
  expectPeerLine(peer, "connected \"/ws/bot?token=" + token + "\"");
  ASSERT_FALSE(ws->writeText("via " + token));
  expectPeerLine(peer, "\"via " + token + "\"");
  ws.reset();
  expectPeerLine(peer, "closed 1006 \"\"");
}

// "127.1" is a short form of 127.0.0.1 that names no loopback address as
// written, so the proxy rule applies to it; the proxies reach 127.0.0.1.
TEST(GatewayProxy, TunnelsThroughTinyproxy) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  Tinyproxy proxy(peer.port);
  ASSERT_TRUE(proxy.ready);
  std::string target = "127.1:" + std::to_string(peer.port);
  {
    ScopedEnv env(httpProxyVars(
        {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port)}}));
    expectRoundTrip(peer, target, "upper");
  }
  {
    ScopedEnv env(httpProxyVars(
        {{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port)}}));
    expectRoundTrip(peer, target, "lower");
  }
  {
    // The proxy refuses CONNECT to other ports.
    ScopedEnv env(httpProxyVars(
        {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port)}}));
    std::unique_ptr<WebSocket> ws;
    Error err = WebSocket::open(gatewayURL("127.1:1", "SECRET"), &ws, 10s);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), Not(HasSubstr("SECRET")));
  }
}

TEST(GatewayProxy, TunnelsThroughSOCKS5) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  Microsocks proxy;
  ASSERT_TRUE(proxy.ready);
  std::string target = "127.1:" + std::to_string(peer.port);
  for (const char* scheme : {"socks5://", "socks5h://"}) {
    SCOPED_TRACE(scheme);
    ScopedEnv env(
        httpProxyVars({{"HTTP_PROXY", scheme + std::string("127.0.0.1:") +
                                          std::to_string(proxy.port)}}));
    expectRoundTrip(peer, target, "socks");
  }
}

TEST(GatewayProxy, LoopbackAndNoProxyHostsGoDirect) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  uint16_t deadProxy = pickFreePort();
  std::string port = std::to_string(peer.port);
  {
    ScopedEnv env(httpProxyVars(
        {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(deadProxy)}}));
    expectRoundTrip(peer, "localhost:" + port, "a");
    expectRoundTrip(peer, "127.0.0.1:" + port, "b");
    // The proxy is used where no rule says otherwise, and it is dead.
    std::unique_ptr<WebSocket> ws;
    Error err = WebSocket::open(gatewayURL("127.1:" + port, "c"), &ws, 10s);
    EXPECT_EQ(err.text, "connect");
  }
  {
    ScopedEnv env(httpProxyVars(
        {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(deadProxy)},
         {"NO_PROXY", "*"}}));
    expectRoundTrip(peer, "127.1:" + port, "d");
  }
  {
    // An unusable proxy is never read for a host that goes direct.
    ScopedEnv env(httpProxyVars(
        {{"HTTP_PROXY", "http://bob:PxS3cret@[::1"}, {"NO_PROXY", "127.1"}}));
    expectRoundTrip(peer, "127.1:" + port, "e");
    expectRoundTrip(peer, "localhost:" + port, "f");
  }
}

// Opens the gateway URL for `host` with the token "SECRET", the proxy
// variables read from `env`; the connection, if any, is dropped.
Error openWith(const std::string& host, Env env,
               const std::string& proxyCAFile = "") {
  DialOptions options;
  options.env = envOf(std::move(env));
  options.proxyCAFile = proxyCAFile;
  std::unique_ptr<WebSocket> ws;
  return WebSocket::open(gatewayURL(host, "SECRET"), &ws, 10s, options);
}

void expectClean(const Error& err) {
  EXPECT_THAT(err.message(), Not(HasSubstr("PxS3cret")));
  EXPECT_THAT(err.message(), Not(HasSubstr("bob")));
  EXPECT_THAT(err.message(), Not(HasSubstr("SECRET")));
}

TEST(GatewayProxy, SendsCredentials) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  Tinyproxy http(peer.port, "bob", "PxS3cret");
  Microsocks socks("bob", "PxS3cret");
  ASSERT_TRUE(http.ready);
  ASSERT_TRUE(socks.ready);
  const std::string target = "127.1:" + std::to_string(peer.port);
  const std::string httpPort = std::to_string(http.port);
  const std::string socksPort = std::to_string(socks.port);
  // A password with bytes that need escapes reaches the proxy decoded.
  Microsocks escaped("bob", "P@x:S3cret");
  ASSERT_TRUE(escaped.ready);
  const std::string goodURLs[] = {
      "http://bob:PxS3cret@127.0.0.1:" + httpPort,
      "bob:PxS3cret@127.0.0.1:" + httpPort,
      "socks5://bob:P%40x%3aS3cret@127.0.0.1:" + std::to_string(escaped.port),
      "socks5://bob:PxS3cret@127.0.0.1:" + socksPort,
      "socks5h://bob:PxS3cret@127.0.0.1:" + socksPort,
  };
  for (const std::string& url : goodURLs) {
    SCOPED_TRACE(url);
    DialOptions options;
    options.env = envOf({{"HTTP_PROXY", url}});
    expectRoundTrip(peer, target, "creds", options);
  }
  EXPECT_EQ(http.tunnels(), 2);

  // tinyproxy answers a wrong password with 401, a missing one with 407.
  const struct {
    std::string proxy;
    const char* want;  // a fragment
  } refused[] = {
      {"http://bob:PxS3cretX@127.0.0.1:" + httpPort, "response 401"},
      {"http://127.0.0.1:" + httpPort, "response 407"},
      {"socks5://bob:PxS3cretX@127.0.0.1:" + socksPort, "rejected"},
      {"socks5h://bob:PxS3cretX@127.0.0.1:" + socksPort, "rejected"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.proxy);
    Error err = openWith(target, {{"HTTP_PROXY", c.proxy}});
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    expectClean(err);
  }
}

// Every failure through a proxy with credentials: none of its texts holds
// them, nor the token.
TEST(GatewayProxy, FailuresHoldNoSecrets) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  HttpsProxy https(peer.port, "bob", "PxS3cret");
  ASSERT_TRUE(https.ready);
  const std::string target = "127.1:" + std::to_string(peer.port);
  const std::string dead = std::to_string(pickFreePort());
  const std::string httpsURL =
      "https://bob:PxS3cret@127.0.0.1:" + std::to_string(https.port);
  const struct {
    const char* name;
    std::string proxy;
    std::string caFile;
    const char* want;  // a fragment
  } cases[] = {
      {"malformed", "http://bob:PxS3cret@[::1", "",
       "proxy: HTTP_PROXY: malformed host"},
      {"unsupported scheme", "ftp://bob:PxS3cret@127.0.0.1:1", "",
       "proxy: HTTP_PROXY: unsupported scheme"},
      {"dead HTTP proxy", "http://bob:PxS3cret@127.0.0.1:" + dead, "",
       "connect: "},
      {"dead HTTPS proxy", "https://bob:PxS3cret@127.0.0.1:" + dead, "",
       "connect: "},
      {"dead SOCKS5 proxy", "socks5://bob:PxS3cret@127.0.0.1:" + dead, "",
       "connect: "},
      {"untrusted HTTPS proxy", httpsURL, "", "certificate"},
      {"wrong password at the HTTPS proxy",
       "https://bob:PxS3cretX@127.0.0.1:" + std::to_string(https.port),
       https.caFile(), "response 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = openWith(target, {{"HTTP_PROXY", c.proxy}}, c.caFile);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    expectClean(err);
  }
}

TEST(GatewayProxy, TunnelsThroughHTTPSProxy) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  HttpsProxy proxy(peer.port);
  ASSERT_TRUE(proxy.ready);
  ScopedEnv env(httpProxyVars({{"HTTP_PROXY", proxy.url()}}));
  DialOptions options;
  options.proxyCAFile = proxy.caFile();
  std::unique_ptr<WebSocket> ws;
  Error err = WebSocket::open(
      gatewayURL("127.1:" + std::to_string(peer.port), "tok&=%+"), &ws, 10s,
      options);
  ASSERT_FALSE(err) << err.message();
  expectPeerLine(peer, "connected \"/ws/bot?token=tok&=%+\"");
  EXPECT_EQ(proxy.tunnels(), 1);

  GatewayConnection conn(std::move(ws));
  testing::internal::CaptureStderr();
  std::thread reader;
  exerciseConnection(peer, conn, &reader);

  // The peer dies: the tunnel ends, reads fail, then sends fail for good.
  peer.process.kill();
  reader.join();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("ws read: "));
  Error first;
  for (int i = 0; i < 100 && !first; ++i) {
    first = sendMessage(conn, "1", std::string(1000, 'x'));
    if (!first) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(first.text, "write");
  EXPECT_EQ(sendMessage(conn, "1", "y").message(), first.message());
}

TEST(GatewayProxy, HTTPSProxyFailuresFailTheOpen) {
  GatewayPeer peer;
  ASSERT_NE(peer.port, 0);
  HttpsProxy proxy(peer.port);
  ASSERT_TRUE(proxy.ready);
  std::string port = std::to_string(peer.port);
  uint16_t deadProxy = pickFreePort();
  const struct {
    const char* name;
    std::string proxyURL;
    std::string caFile;
    std::string host;
    std::string wantError;  // part of the message
  } cases[] = {
      // The system's store does not know the test CA.
      {"untrusted certificate", proxy.url(), "", "127.1:" + port,
       "connect: SSL certificate problem"},
      // The certificate names 127.0.0.1 and localhost only.
      {"certificate for another name",
       "https://127.0.0.2:" + std::to_string(proxy.port), proxy.caFile(),
       "127.1:" + port, "connect: "},
      // tinyproxy tunnels to the peer's port only.
      {"CONNECT refused", proxy.url(), proxy.caFile(), "127.1:1",
       "connect: CONNECT tunnel failed, response 403"},
      {"no proxy listening", "https://127.0.0.1:" + std::to_string(deadProxy),
       proxy.caFile(), "127.1:" + port, "connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(httpProxyVars({{"HTTP_PROXY", c.proxyURL}}));
    DialOptions options;
    options.proxyCAFile = c.caFile;
    std::unique_ptr<WebSocket> ws;
    Error err =
        WebSocket::open(gatewayURL(c.host, "SECRET"), &ws, 10s, options);
    EXPECT_THAT(err.message(), HasSubstr(c.wantError));
    EXPECT_THAT(err.message(), Not(HasSubstr("SECRET")));
    EXPECT_FALSE(ws);
  }
  // Only the refused CONNECT reached tinyproxy.
  EXPECT_EQ(proxy.tunnels(), 1);
}

}  // namespace
