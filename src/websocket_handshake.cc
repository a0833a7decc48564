#include "websocket_handshake.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "ascii.h"
#include "secure_random.h"

namespace {

std::string_view trimBlanks(std::string_view s) {
  // Only space and tab are trimmed, the blanks HTTP allows around header values.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 3986 section 3.2.2: the bytes a registered name holds unescaped
// (unreserved and sub-delims).
bool isHostByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  // Percent escapes are decoded by the caller, so '%' is not listed here.
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string base64(const unsigned char* data, size_t size) {
  // Base64 takes 4 bytes for every 3 input bytes, rounded up: the 20-byte SHA-1 digest needs 28,
  // the 16-byte nonce needs 24.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  // The string is cut to the length that EVP_EncodeBlock reports.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whether the comma-separated list `value` holds `token`, without case.
bool listHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Each element is trimmed, so "keep-alive, Upgrade" matches "upgrade". An empty list, or one
    // without the token, returns false.
    if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

size_t findHeadEnd(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    // A bare LF LF ends the head, as does LF CR LF. The index returned is just past the blank
    // line, so the rest of the data is the first frame bytes. Example: in "A\r\n\r\nX" the '\n'
    // sits at 2, bytes 3 and 4 are CR LF, and the result is 5, where X sits.
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return i + 3;
    }
  }
  return std::string_view::npos;
}

Error parseWebSocketURL(std::string_view url, WebSocketURL* out) {
  auto fail = [](const char* what) { return Error{"malformed ws URL", what}; };
  // The fragment is never sent (RFC 6455 section 3).
  url = url.substr(0, url.find('#'));
  for (char c : url) {
    // Refusing control bytes keeps CR and LF out of the request lines that are built from the
    // target and the authority.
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
  // The minimum of two npos values is still npos, meaning the authority runs to the end; a '?'
  // right after the host also ends it.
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
  // For a bracketed IPv6 literal, the host is the text inside the brackets, and it must pass
  // inet_pton.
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
    // rfind takes the last colon. ':' is not a host byte, so any earlier colon left in hostPart
    // fails the byte check below.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
    for (size_t i = 0; i < hostPart.size(); ++i) {
      char c = hostPart[i];
      if (c == '%') {
        // An escape needs two more bytes after the '%': "a%4" fails.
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
    // The port is checked to be digits only, so from_chars never sees a sign or a blank. Large
    // values are caught by the range check, and overflowing ones by ec.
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
  // The Host header keeps the authority as written, escapes and port included, while Host holds
  // the decoded name used to connect.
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
  // 13 is the version that RFC 6455 defines.
  req += "Sec-WebSocket-Version: 13\r\n";
  req += "User-Agent: Tarnwick\r\n";
  req += "\r\n";
  return req;
}

std::string computeAcceptKey(std::string_view key) {
  // RFC 6455 section 1.3.
  std::string input(key);
  // The key's base64 text itself is hashed, not its decoded bytes, with the fixed GUID appended;
  // the base64 of the 20-byte digest is the value the reply must carry.
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       digest);
  return base64(digest, sizeof digest);
}

Error makeHandshakeKey(std::string* key) {
  // 16 random bytes encode to a 24-character key.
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
  // Splitting stops at the first empty line, so anything after the head is ignored; lines may end
  // in CRLF or a bare LF.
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
  // Example: "HTTP/1.1 101 Switching Protocols" has a space at 8, the code at 9 to 11 and a space
  // at 12. A 12-byte line with no reason is accepted too.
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
    // A line with no colon, or one that starts with a colon, is refused, so folded continuation
    // lines fail here.
    if (colon == std::string_view::npos || colon == 0) {
      return fail("malformed header line");
    }
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = trimBlanks(lines[i].substr(colon + 1));
    if (equalsIgnoreCase(name, "Upgrade")) {
      // Repeated headers add up: any Upgrade line that holds the token is enough.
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
  // A missing header leaves accept empty, which never equals the 28-character computed key, so its
  // absence fails here.
  if (accept != computeAcceptKey(key)) {
    return fail("wrong Sec-WebSocket-Accept");
  }
  return Error{};
}
