#include "websocket.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "utf8.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 section 3.2.2: the bytes a registered name holds unescaped
// (unreserved and sub-delims).
bool isHostByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoreCase(host, "localhost")) return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Writes all of `bytes`, waiting for the socket until `deadline` (without
// limit when there is none). `*sent` counts the bytes the system took, also
// on failure.
Error sendAll(int fd, std::string_view bytes,
              std::optional<Clock::time_point> deadline, size_t* sent) {
  *sent = 0;
  while (*sent < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone makes the write fail with EPIPE
    // instead of ending the process by SIGPIPE.
    ssize_t n = send(fd, bytes.data() + *sent, bytes.size() - *sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error{"write", errnoText(errno)};
    }
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               Clock::now());
      if (left.count() <= 0) return Error{"write", "timed out"};
      waitMs = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, waitMs);
    if (r < 0 && errno != EINTR) return Error{"write", errnoText(errno)};
  }
  return Error{};
}

// Reads what is available, waiting until `deadline`. `*got` is 0 at the end
// of the stream.
Error recvBefore(int fd, char* buf, size_t capacity, Clock::time_point deadline,
                 size_t* got) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error{"timed out", ""};
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Error{"read", errnoText(errno)};
    if (r <= 0) continue;
    ssize_t n = recv(fd, buf, capacity, MSG_DONTWAIT);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Error{};
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error{"read", errnoText(errno)};
    }
  }
}

// The end of a response head: the index just past the empty line, or npos.
size_t findHeadEnd(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return i + 3;
    }
  }
  return std::string_view::npos;
}

// Whether the comma-separated list `value` holds `token`, without case.
bool listHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// RFC 6455 section 7.4: the status codes a peer may send in a close frame.
bool isValidCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

constexpr size_t readBufferSize = 16 * 1024;
// A reply head larger than this is not a WebSocket server's.
constexpr size_t maxReplyHead = 64 * 1024;

}  // namespace

// ---- Frames -----------------------------------------------------------------

std::string encodeFrame(uint8_t opcode, bool fin, std::string_view payload,
                        const std::array<uint8_t, 4>& mask) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  uint64_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((n >> shift) & 0xFF);
    }
  }
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  size_t start = frame.size();
  frame.append(payload);
  maskPayload(frame.data() + start, payload.size(), mask);
  return frame;
}

size_t frameHeaderSize(char byte1) {
  auto b = static_cast<uint8_t>(byte1);
  size_t size = 2;
  if ((b & 0x7F) == 126) size += 2;
  if ((b & 0x7F) == 127) size += 8;
  if (b & 0x80) size += 4;
  return size;
}

size_t decodeFrameHeader(std::string_view data, FrameHeader* out) {
  if (data.size() < 2 || data.size() < frameHeaderSize(data[1])) return 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  uint8_t len7 = byte(1) & 0x7F;
  bool masked = (byte(1) & 0x80) != 0;

  out->Fin = (byte(0) & 0x80) != 0;
  out->Rsv = byte(0) & 0x70;
  out->Opcode = byte(0) & 0x0F;
  out->Masked = masked;
  size_t pos = 2;
  if (len7 < 126) {
    out->Length = len7;
  } else {
    size_t width = len7 == 126 ? 2 : 8;
    out->Length = 0;
    for (size_t i = 0; i < width; ++i) {
      out->Length = out->Length << 8 | byte(pos++);
    }
  }
  out->Mask = {};
  if (masked) {
    for (size_t i = 0; i < 4; ++i) out->Mask[i] = byte(pos++);
  }
  return pos;
}

void maskPayload(char* data, size_t size, const std::array<uint8_t, 4>& mask,
                 uint64_t offset) {
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
  }
}

Error secureRandom(void* out, size_t count) {
  auto* p = static_cast<char*>(out);
  while (count > 0) {
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"random", errnoText(errno)};
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return Error{};
}

// ---- URL and handshake ------------------------------------------------------

Error parseWebSocketURL(std::string_view url, WebSocketURL* out) {
  auto fail = [](const char* what) { return Error{"malformed ws URL", what}; };
  // The fragment is never sent (RFC 6455 section 3).
  url = url.substr(0, url.find('#'));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("control byte in URL");
    }
  }
  constexpr std::string_view scheme = "ws://";
  if (url.size() < scheme.size() ||
      !equalsIgnoreCase(url.substr(0, scheme.size()), scheme)) {
    return fail("scheme is not ws");
  }
  url.remove_prefix(scheme.size());
  size_t authorityEnd = std::min(url.find('/'), url.find('?'));
  std::string_view authority = url.substr(0, authorityEnd);
  std::string_view rest =
      authorityEnd == std::string_view::npos ? "" : url.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) {
    return fail("user information in URL");
  }

  std::string_view hostPart = authority, portPart;
  bool hasPort = false;
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = std::string(authority.substr(1, close - 1));
    in6_addr addr;
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) {
      return fail("invalid IPv6 address");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid host");
      hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
    for (size_t i = 0; i < hostPart.size(); ++i) {
      char c = hostPart[i];
      if (c == '%') {
        int hi = i + 2 < hostPart.size() ? hexValue(hostPart[i + 1]) : -1;
        int lo = i + 2 < hostPart.size() ? hexValue(hostPart[i + 2]) : -1;
        if (hi < 0 || lo < 0) return fail("invalid escape in host");
        // Only bytes of non-ASCII names may be escaped in a host.
        if (hi < 8) return fail("invalid byte in host");
        host += static_cast<char>(hi << 4 | lo);
        i += 2;
      } else if (isHostByte(c)) {
        host += c;
      } else {
        return fail("invalid byte in host");
      }
    }
  }
  if (host.empty()) return fail("missing host");

  uint16_t port = 80;
  if (hasPort) {
    if (portPart.empty()) return fail("missing port after ':'");
    for (char c : portPart) {
      if (c < '0' || c > '9') return fail("port is not a number");
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portPart.data(),
                                     portPart.data() + portPart.size(), value);
    if (ec != std::errc() || value > 65535) return fail("port out of range");
    port = static_cast<uint16_t>(value);
  }

  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  out->Host = std::move(host);
  out->Port = port;
  out->HostHeader = std::string(authority);
  out->Target = path.empty() ? "/" : std::string(path);
  if (q != std::string_view::npos) out->Target += rest.substr(q);
  return Error{};
}

std::string buildHandshakeRequest(const WebSocketURL& url,
                                  std::string_view key) {
  std::string req;
  req += "GET " + url.Target + " HTTP/1.1\r\n";
  req += "Host: " + url.HostHeader + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: ";
  req += key;
  req += "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  req += "User-Agent: Tarnwick\r\n";
  req += "\r\n";
  return req;
}

std::string computeAcceptKey(std::string_view key) {
  // RFC 6455 section 1.3.
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       digest);
  return base64(digest, sizeof digest);
}

Error makeHandshakeKey(std::string* key) {
  unsigned char nonce[16];
  if (Error err = secureRandom(nonce, sizeof nonce)) return err;
  *key = base64(nonce, sizeof nonce);
  return Error{};
}

Error checkHandshakeReply(std::string_view head, std::string_view key) {
  auto fail = [](std::string what) {
    return Error{"bad handshake", std::move(what)};
  };
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return fail("empty reply");

  // Status line: HTTP/1.x SP 3DIGIT [SP reason].
  std::string_view status = lines[0];
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." ||
      status[8] != ' ' || (status.size() > 12 && status[12] != ' ')) {
    return fail("malformed status line");
  }
  std::string_view code = status.substr(9, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return fail("malformed status line");
  }
  if (code != "101") return fail("status " + std::string(code));

  bool upgrade = false, connection = false, acceptSeen = false;
  std::string_view accept;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail("malformed header line");
    }
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = trimBlanks(lines[i].substr(colon + 1));
    if (equalsIgnoreCase(name, "Upgrade")) {
      upgrade = upgrade || listHasToken(value, "websocket");
    } else if (equalsIgnoreCase(name, "Connection")) {
      connection = connection || listHasToken(value, "upgrade");
    } else if (equalsIgnoreCase(name, "Sec-WebSocket-Accept") && !acceptSeen) {
      acceptSeen = true;
      accept = value;
    }
  }
  if (!upgrade) return fail("no \"Upgrade: websocket\" header");
  if (!connection) return fail("no \"Connection: upgrade\" header");
  if (accept != computeAcceptKey(key)) {
    return fail("wrong Sec-WebSocket-Accept");
  }
  return Error{};
}

// ---- Proxy ------------------------------------------------------------------

ProxySettings chooseProxy(std::string_view host, const EnvLookup& env) {
  if (isLoopbackHost(host)) return {};
  auto either = [&](const char* upper, const char* lower) {
    std::string_view v = env(upper);
    return std::string(v.empty() ? env(lower) : v);
  };
  return ProxySettings{either("HTTP_PROXY", "http_proxy"),
                       either("NO_PROXY", "no_proxy")};
}

// ---- MessageReader ----------------------------------------------------------

MessageReader::MessageReader(Source source, Reply reply)
    : source_(std::move(source)),
      reply_(std::move(reply)),
      buf_(readBufferSize) {}

void MessageReader::preload(std::string_view bytes) {
  if (bytes.size() > buf_.size() - end_) buf_.resize(end_ + bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + end_);
  end_ += bytes.size();
}

Error MessageReader::fill(size_t need) {
  if (begin_ == end_) begin_ = end_ = 0;  // read into the whole buffer
  if (begin_ + need > buf_.size()) {
    std::copy(buf_.begin() + begin_, buf_.begin() + end_, buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    size_t got = 0;
    if (Error err = source_(buf_.data() + end_, buf_.size() - end_, &got)) {
      return fail(err);
    }
    if (got == 0) {
      return fail(Error{"connection ended without a close frame", ""});
    }
    end_ += got;
  }
  return Error{};
}

Error MessageReader::fail(Error err) {
  readErr_ = std::move(err);
  return readErr_;
}

Error MessageReader::violation(std::string_view what) {
  // RFC 6455 section 7.4.1: 1002, protocol error. The reason must fit in a
  // control frame together with the status.
  std::string payload = "\x03\xEA";
  payload += what.substr(0, maxControlPayload - 2);
  reply_(opcode::close, payload);
  return fail(Error{"protocol violation", std::string(what)});
}

Error MessageReader::readClose(std::string_view payload) {
  // RFC 6455 section 5.5.1: a status, when present, is the first two bytes;
  // the reply echoes it without a reason.
  if (payload.size() < 2) {
    reply_(opcode::close, "");
    return fail(Error{"closed by peer without a status", ""});
  }
  unsigned code = static_cast<unsigned>(static_cast<uint8_t>(payload[0])) << 8 |
                  static_cast<uint8_t>(payload[1]);
  std::string_view reason = payload.substr(2);
  if (!isValidCloseCode(code)) {
    return violation("invalid close code " + std::to_string(code));
  }
  if (!isValidUTF8(reason)) return violation("close reason is not UTF-8");
  reply_(opcode::close, payload.substr(0, 2));
  return fail(Error{"closed by peer with status " + std::to_string(code),
                    std::string(reason)});
}

Error MessageReader::readMessage(uint8_t* type, uint64_t* size,
                                 std::string* data) {
  if (readErr_) return readErr_;
  bool inMessage = false;
  *size = 0;
  for (;;) {
    FrameHeader h;
    if (Error err = fill(2)) return err;
    if (Error err = fill(frameHeaderSize(buf_[begin_ + 1]))) return err;
    size_t headerSize =
        decodeFrameHeader({buf_.data() + begin_, end_ - begin_}, &h);
    begin_ += headerSize;

    // RFC 6455 section 5.2: no extension is negotiated, so every RSV bit
    // must be clear; section 5.1: a server never masks its frames.
    if (h.Rsv != 0) return violation("reserved bits set");
    bool control = (h.Opcode & 0x08) != 0;
    bool known = h.Opcode <= opcode::binary ||
                 (h.Opcode >= opcode::close && h.Opcode <= opcode::pong);
    if (!known) return violation("unknown opcode " + std::to_string(h.Opcode));
    if (h.Masked) return violation("masked frame from server");

    if (control) {
      // RFC 6455 section 5.5.
      if (h.Length > maxControlPayload)
        return violation("control frame too long");
      if (!h.Fin) return violation("fragmented control frame");
      size_t n = static_cast<size_t>(h.Length);
      if (Error err = fill(n)) return err;
      std::string payload(buf_.data() + begin_, n);
      begin_ += n;
      if (h.Opcode == opcode::ping) {
        reply_(opcode::pong, payload);
      } else if (h.Opcode == opcode::close) {
        return readClose(payload);
      }
      continue;
    }

    if (h.Opcode == opcode::continuation) {
      if (!inMessage) return violation("continuation frame without a message");
    } else {
      if (inMessage) return violation("new message inside a fragmented one");
      inMessage = true;
      *type = h.Opcode;
    }
    // Stream the payload through the buffer, keeping nothing unless asked.
    uint64_t left = h.Length;
    while (left > 0) {
      if (begin_ == end_) {
        if (Error err = fill(1)) return err;
      }
      size_t take =
          static_cast<size_t>(std::min<uint64_t>(left, end_ - begin_));
      if (data != nullptr) data->append(buf_.data() + begin_, take);
      begin_ += take;
      left -= take;
      *size += take;
    }
    if (h.Fin) return Error{};
  }
}

// ---- WebSocket --------------------------------------------------------------

Error WebSocket::open(std::string_view url, std::unique_ptr<WebSocket>* out,
                      std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  WebSocketURL u;
  if (Error err = parseWebSocketURL(url, &u)) return err;

  ProxySettings proxy = chooseProxy(
      u.Host, [](std::string_view name) { return lookupEnv(environ, name); });
  // TLS to the proxy itself would put TLS records on the socket that this
  // client writes raw frames to.
  if (proxy.Proxy.size() >= 8 &&
      equalsIgnoreCase(std::string_view(proxy.Proxy).substr(0, 8),
                       "https://")) {
    return Error{"proxy", "HTTPS proxies are not supported"};
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error{"connect", "curl_easy_init failed"};
  // Owns the socket until a WebSocket takes the handle.
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl, curl_easy_cleanup);

  // libcurl makes the TCP connection only, through the proxy when one
  // applies. Its URL holds host and port alone, so that none of its error
  // texts can show the query (the bot's token).
  bool v6 = u.Host.find(':') != std::string::npos;
  std::string curlURL = "http://" + (v6 ? "[" + u.Host + "]" : u.Host) + ":" +
                        std::to_string(u.Port) + "/";
  char curlError[CURL_ERROR_SIZE] = "";
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_URL, curlURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  // Set explicitly: an empty value turns libcurl's own reading of the
  // environment off, which knows only the lower-case http_proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.Proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    return Error{"connect", curlError[0] ? curlError : curl_easy_strerror(rc)};
  }
  long connectCode = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode != 0 && connectCode != 200) {
    return Error{"proxy",
                 "CONNECT answered with status " + std::to_string(connectCode)};
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    return Error{"connect", "no socket"};
  }
  // libcurl leaves the socket non-blocking; reads block from here on.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Error{"connect", errnoText(errno)};
  }

  std::string key;
  if (Error err = makeHandshakeKey(&key)) {
    return Error{"handshake", err.message()};
  }
  size_t sent = 0;
  if (Error err = sendAll(fd, buildHandshakeRequest(u, key), deadline, &sent)) {
    return Error{"handshake", err.message()};
  }
  std::string reply;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    if (reply.size() > maxReplyHead) {
      return Error{"bad handshake", "reply head too large"};
    }
    char buf[4096];
    size_t got = 0;
    if (Error err = recvBefore(fd, buf, sizeof buf, deadline, &got)) {
      return Error{"handshake", err.message()};
    }
    if (got == 0) {
      return Error{"handshake", "connection closed before the reply"};
    }
    reply.append(buf, got);
    headEnd = findHeadEnd(reply);
  }
  std::string_view head = std::string_view(reply).substr(0, headEnd);
  if (Error err = checkHandshakeReply(head, key)) return err;

  // Bytes after the head are the server's first frames.
  out->reset(new WebSocket(handle.release(), fd,
                           std::string_view(reply).substr(headEnd)));
  return Error{};
}

WebSocket::WebSocket(void* curl, int fd, std::string_view leftover)
    : curl_(curl),
      fd_(fd),
      reader_(
          [this](char* buf, size_t capacity, size_t* got) -> Error {
            for (;;) {
              ssize_t n = recv(fd_, buf, capacity, 0);
              if (n >= 0) {
                *got = static_cast<size_t>(n);
                return Error{};
              }
              if (errno != EINTR) return Error{"read", errnoText(errno)};
            }
          },
          [this](uint8_t op, std::string_view payload) {
            writeReply(op, payload);
          }) {
  reader_.preload(leftover);
}

WebSocket::~WebSocket() { close(); }

void WebSocket::close() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));  // closes the socket
    curl_ = nullptr;
    fd_ = -1;
  }
}

Error WebSocket::readMessage(uint8_t* type, uint64_t* size, std::string* data) {
  return reader_.readMessage(type, size, data);
}

Error WebSocket::recordedWriteError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return writeErr_;
}

Error WebSocket::recordWriteError(Error err) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  if (!writeErr_) writeErr_ = std::move(err);
  return writeErr_;
}

bool WebSocket::lockWriter(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(writerMutex_);
  auto free = [this] { return !writing_; };
  if (!deadline) {
    writerFree_.wait(lock, free);
  } else if (!writerFree_.wait_until(lock, *deadline, free)) {
    return false;
  }
  writing_ = true;
  return true;
}

void WebSocket::unlockWriter() {
  {
    std::lock_guard<std::mutex> lock(writerMutex_);
    writing_ = false;
  }
  writerFree_.notify_all();
}

Error WebSocket::writeFrame(uint8_t op, bool fin, std::string_view payload,
                            FrameKind kind, bool* written) {
  *written = false;
  std::optional<Clock::time_point> deadline;
  if (kind == FrameKind::control) {
    deadline = Clock::now() + controlReplyTimeout;
  }
  if (!lockWriter(deadline)) return Error{"write", "write lock busy"};
  struct Unlock {
    WebSocket* ws;
    ~Unlock() { ws->unlockWriter(); }
  } unlock{this};
  // The write itself gets its own second.
  if (deadline) deadline = Clock::now() + controlReplyTimeout;
  if (Error err = recordedWriteError()) return err;

  std::array<uint8_t, 4> mask;
  if (Error err = secureRandom(mask.data(), mask.size())) return err;
  std::string frame = encodeFrame(op, fin, payload, mask);
  size_t sent = 0;
  if (Error err = sendAll(fd_, frame, deadline, &sent)) {
    // A control reply that timed out before its first byte leaves the
    // stream intact and is just dropped; a frame cut short is not.
    if (kind == FrameKind::control && sent == 0 && err.cause == "timed out") {
      return err;
    }
    return recordWriteError(err);
  }
  // RFC 6455 section 5.5.1: nothing may follow a close frame.
  if (op == opcode::close) {
    (void)recordWriteError(Error{"close frame sent", ""});
  }
  *written = true;
  return Error{};
}

void WebSocket::writeReply(uint8_t op, std::string_view payload) {
  bool written = false;
  // A control reply that fails is dropped: the read goes on (ping) or fails
  // on its own account (close), and a failed write is recorded for sends.
  (void)writeFrame(op, true, payload, FrameKind::control, &written);
}

Error WebSocket::writeText(std::string_view data) {
  if (Error err = recordedWriteError()) return err;
  size_t pos = 0;
  bool first = true;
  do {
    size_t n = std::min(maxFramePayload, data.size() - pos);
    bool fin = pos + n == data.size();
    bool written = false;
    if (Error err =
            writeFrame(first ? opcode::text : opcode::continuation, fin,
                       data.substr(pos, n), FrameKind::data, &written)) {
      return err;
    }
    pos += n;
    first = false;
  } while (pos < data.size());
  return Error{};
}
