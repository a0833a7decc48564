/*
 * Decides whether a connection goes through a proxy and hands the result to libcurl. chooseProxy
 * settles the direct cases first, the loopback rule and then a NO_PROXY list that matchesNoProxy
 * splits and tests entry by entry with matchesEntry, and only then parses the proxy variable with
 * parseProxyURL into a ProxySettings. applyProxy copies those settings onto an easy handle, and
 * scrubSecrets, fed by ProxySettings::secrets, replaces credentials in texts that lower layers may
 * produce. Address, parsed with inet_pton, serves both the IP entries of NO_PROXY and the loopback
 * check. No state is kept between calls.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ascii.h"

namespace {

// An address of either family, for NO_PROXY's IP entries.
struct Address {
  int family = 0;  // AF_INET or AF_INET6; 0: not an address
  // An IPv4 address fills only the first four bytes; the rest stay zero.
  unsigned char bytes[16] = {};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

Address parseAddress(std::string_view text) {
  Address a;
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee, hence the
  // copy.
  std::string t(text);
  if (inet_pton(AF_INET, t.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, t.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
  }
  return a;
}

// Rejects empty text, bytes left over after the number and values above max; at most five bytes
// keeps an accepted value well inside int.
bool parseDecimal(std::string_view text, int max, int* out) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) {
    return false;
  }
  *out = v;
  return true;
}

// Ports are checked with this before parseDecimal, because from_chars would also accept a leading
// '-'.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Whether the first `bits` bits of two addresses of one family agree.
bool samePrefix(const Address& a, const Address& b, int bits) {
  if (a.family != b.family) return false;
  // Example: bits 12 gives whole 1 and rest 4, so byte 0 is compared whole and byte 1 under mask
  // 0xf0; bits 32 on IPv4 compares four bytes and returns at rest 0.
  int whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

std::string lowerWithoutTrailingDot(std::string_view text) {
  // Only one trailing dot goes, so "example.com." and "example.com" compare equal.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// One NO_PROXY entry against the host; `hostAddress` is the host parsed.
bool matchesEntry(std::string_view host, const Address& hostAddress,
                  std::string_view entry) {
  std::string_view address = entry;
  std::string_view bits;
  // "[::1]:8080" gives address "::1" and no bits; "[fd00::]/8:443" gives bits "8", the port being
  // cut off at the colon.
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    address = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (after.starts_with('/')) {
      size_t colon = after.find(':');
      bits = after.substr(1, colon == after.npos ? after.npos : colon - 1);
    }
  } else {
    // A single ':' begins a port, which applies to no decision here; more
    // than one make a bare IPv6 address.
    size_t colon = entry.find(':');
    if (colon != entry.npos && entry.find(':', colon + 1) == entry.npos) {
      entry = entry.substr(0, colon);
    }
    address = entry;
    size_t slash = entry.find('/');
    if (slash != entry.npos) {
      address = entry.substr(0, slash);
      bits = entry.substr(slash + 1);
    }
  }
  Address a = parseAddress(address);
  if (a.family != 0) {
    int prefix = a.bits();
    // Without a suffix the prefix is the full width, an exact match; a suffix that does not parse
    // disqualifies the entry instead of widening it.
    if (!bits.empty() && !parseDecimal(bits, a.bits(), &prefix)) return false;
    return samePrefix(hostAddress, a, prefix);
  }
  // A host that is an address can only match IP entries.
  if (hostAddress.family != 0) return false;
  std::string name = lowerWithoutTrailingDot(entry);
  // ".example.com" and "example.com" both become "example.com"; host "a.example.com" matches
  // through the dot check, "badexample.com" does not, since the byte before the name is 'd'.
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.empty()) return false;
  std::string h = lowerWithoutTrailingDot(host);
  return h == name || (h.size() > name.size() && h.ends_with(name) &&
                       h[h.size() - name.size() - 1] == '.');
}

// Percent-decodes `text`; false on a '%' without two hex digits after it.
bool percentDecode(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A '%' needs two more bytes: "a%41" decodes to "aA", while "a%4" fails.
    if (i + 2 >= text.size()) return false;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool isHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::vector<std::string> ProxySettings::secrets() const {
  // With no colon, substr(0, npos) repeats the whole raw user information; duplicates and empty
  // entries do no harm, as scrubSecrets drops empties.
  std::vector<std::string> out{RawUserInfo, User, Password};
  size_t colon = RawUserInfo.find(':');
  out.push_back(RawUserInfo.substr(0, colon));
  if (colon != std::string::npos) out.push_back(RawUserInfo.substr(colon + 1));
  return out;
}

Error parseProxyURL(std::string_view url, ProxySettings* out) {
  *out = ProxySettings{};
  // Filled on the side: a failure leaves `out` empty, credentials too.
  ProxySettings parsed;
  // Without "://" the scheme defaults to http and the whole URL is the authority part.
  std::string scheme = "http";
  std::string_view rest = url;
  if (size_t sep = url.find("://"); sep != url.npos) {
    std::string_view given = url.substr(0, sep);
    scheme.clear();
    for (const char* known : {"http", "https", "socks5", "socks5h"}) {
      if (equalsIgnoreCase(given, known)) scheme = known;
    }
    if (scheme.empty()) {
      return Error{"unsupported scheme (http, https, socks5 or socks5h)", ""};
    }
    rest = url.substr(sep + 3);
  }
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // Only a single "/" may follow the authority: "host:8080/" passes, "host/x" and "host?x" fail.
  if (authorityEnd != rest.npos && rest.substr(authorityEnd) != "/") {
    return Error{"a path, query or fragment after the host", ""};
  }

  std::string_view hostPort = authority;
  // rfind makes an '@' inside the user information part of it; the password then starts after the
  // first ':'.
  if (size_t at = authority.rfind('@'); at != authority.npos) {
    std::string_view userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    size_t colon = userInfo.find(':');
    if (!percentDecode(userInfo.substr(0, colon), &parsed.User) ||
        (colon != userInfo.npos &&
         !percentDecode(userInfo.substr(colon + 1), &parsed.Password))) {
      return Error{"bad percent escape in the user information", ""};
    }
    // parsed is copied to out only at the end, so any error after this leaves out with no
    // credentials.
    parsed.RawUserInfo = userInfo;
  }

  std::string_view host = hostPort;
  std::string_view port;
  bool hasPort = false;
  bool v6 = false;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == hostPort.npos) return Error{"malformed host", ""};
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (parseAddress(host).family != AF_INET6 ||
        !(after.empty() || after.starts_with(':'))) {
      return Error{"malformed host", ""};
    }
    v6 = true;
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
  } else {
    size_t colon = hostPort.find(':');
    if (colon != hostPort.npos) {
      if (hostPort.find(':', colon + 1) != hostPort.npos) {
        return Error{"malformed host (an IPv6 address needs brackets)", ""};
      }
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
      hasPort = true;
    }
    // Host bytes are limited to letters, digits, '-', '.' and '_'; percent escapes in the host are
    // not decoded.
    if (host.empty() ||
        !std::all_of(host.begin(), host.end(), isHostNameByte)) {
      return Error{"malformed host", ""};
    }
  }

  // socks5 and socks5h both default to 1080.
  int portNumber = scheme == "http" ? 80 : scheme == "https" ? 443 : 1080;
  // "host:" leaves an empty port, which allDigits refuses; port 0 is refused too.
  if (hasPort && (!allDigits(port) || !parseDecimal(port, 65535, &portNumber) ||
                  portNumber == 0)) {
    return Error{"bad port", ""};
  }

  parsed.Scheme = scheme;
  parsed.Host = host;
  parsed.Port = static_cast<uint16_t>(portNumber);
  parsed.Proxy = scheme + "://" + (v6 ? "[" + parsed.Host + "]" : parsed.Host) +
                 ":" + std::to_string(portNumber);
  *out = std::move(parsed);
  return Error{};
}

bool matchesNoProxy(std::string_view host, std::string_view noProxy) {
  const Address hostAddress = parseAddress(host);
  constexpr std::string_view separators = ", \t";
  // The list trimmed of separators is compared with "*": " * , " matches every host,
  // "*,example.com" does not.
  size_t first = noProxy.find_first_not_of(separators);
  if (first != noProxy.npos &&
      noProxy.substr(first, noProxy.find_last_not_of(separators) + 1 - first) ==
          "*") {
    return true;
  }
  size_t pos = 0;
  // Consecutive separators make empty entries, which are skipped.
  while (pos < noProxy.size()) {
    size_t end = noProxy.find_first_of(separators, pos);
    if (end == noProxy.npos) end = noProxy.size();
    std::string_view entry = noProxy.substr(pos, end - pos);
    if (!entry.empty() && matchesEntry(host, hostAddress, entry)) return true;
    pos = end + 1;
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoreCase(host, "localhost")) return true;
  Address a = parseAddress(host);
  if (a.family == AF_INET) return a.bytes[0] == 127;
  if (a.family == AF_INET6) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0,    0,
                                             0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes, loopback, 16) == 0) return true;
    // IPv4-mapped addresses count when the embedded IPv4 address starts with 127.
    return std::memcmp(a.bytes, mapped, 12) == 0 && a.bytes[12] == 127;
  }
  return false;
}

Error chooseProxy(std::string_view host, const ProxyVariables& vars,
                  const EnvLookup& env, ProxySettings* out) {
  *out = ProxySettings{};
  // Loopback is decided before NO_PROXY is read, so no list can route such a host through the
  // proxy.
  if (vars.directLoopback && isLoopbackHost(host)) return Error{};
  std::string_view noProxy = env("NO_PROXY");
  // An unset variable and an empty one are treated alike: both fall back to the lower-case name.
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (matchesNoProxy(host, noProxy)) return Error{};
  const char* name = vars.proxy;
  std::string_view value = env(name);
  if (value.empty()) {
    name = vars.proxyLower;
    value = env(name);
  }
  if (value.empty()) return Error{};
  if (Error err = parseProxyURL(value, out)) {
    // Only the reason and the variable name go into the error, not the variable's value.
    return Error{"proxy", std::string(name) + ": " + err.text};
  }
  return Error{};
}

std::string scrubSecrets(std::string_view text,
                         std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // Longest first, so "user:pw" is replaced whole before "user" could match a part of it.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto found = std::find_if(
        secrets.begin(), secrets.end(),
        [&](const std::string& s) { return text.substr(i).starts_with(s); });
    if (found == secrets.end()) {
      out.push_back(text[i++]);
      continue;
    }
    out += "REDACTED";
    i += found->size();
  }
  return out;
}

void applyProxy(void* handle, const ProxySettings& settings,
                const std::string& caFile) {
  CURL* curl = static_cast<CURL*>(handle);
  // Set even when empty: an empty proxy turns off libcurl's own reading of
  // the environment, and an empty list its own NO_PROXY matching.
  curl_easy_setopt(curl, CURLOPT_PROXY, settings.Proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  // Credentials go apart from the URL, so that libcurl's texts about the
  // proxy never hold them; NULL clears those of an earlier request.
  const bool credentials = !settings.User.empty() || !settings.Password.empty();
  curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME,
                   credentials ? settings.User.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD,
                   credentials ? settings.Password.c_str() : nullptr);
  // Basic is set even when there are no credentials to send.
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  if (settings.Scheme == "https" && !caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
}
