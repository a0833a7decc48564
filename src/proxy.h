// Which proxy, if any, a connection goes through, from the environment: the
// one rule that the store client and the gateway client share. The decision
// and the URL parse are ours; libcurl is only told the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "settings.h"

/// Where a client's proxy rule reads from.
struct ProxyVariables {
  const char* proxy;       // read first, e.g. "HTTP_PROXY"
  const char* proxyLower;  // read when the first is empty, e.g. "http_proxy"
  /// "localhost" and loopback addresses are always reached directly.
  bool directLoopback;
};

/// The gateway: HTTP_PROXY, else http_proxy; loopback hosts go direct.
inline constexpr ProxyVariables gatewayProxyVariables{"HTTP_PROXY",
                                                      "http_proxy", true};
/// The store: HTTPS_PROXY, else https_proxy. Its host is never loopback, so
/// no loopback rule: a test store on 127.0.0.1 can be reached via a proxy.
inline constexpr ProxyVariables storeProxyVariables{"HTTPS_PROXY",
                                                    "https_proxy", false};

/// A proxy to use, parsed. Default-constructed: connect directly.
struct ProxySettings {
  /// For CURLOPT_PROXY: "scheme://host:port" with the scheme in lower case,
  /// an IPv6 host in brackets and always a port; no user information.
  /// Empty: connect directly.
  std::string Proxy;
  std::string Scheme;  // "http", "https", "socks5" or "socks5h"
  std::string Host;    // no brackets
  uint16_t Port = 0;
  /// Percent-decoded user name and password from the URL's user
  /// information; both empty when it has none. Sent as proxy Basic
  /// authentication to HTTP(S) proxies and as the SOCKS5 user and password.
  std::string User;
  std::string Password;
  std::string RawUserInfo;  // as written before the "@"

  /// Every form of the credentials that a lower layer's text might quote:
  /// raw user information, and user name and password raw and decoded.
  std::vector<std::string> secrets() const;
};

/// Parses a proxy URL: "http://", "https://", "socks5://", "socks5h://"
/// (scheme in any case) or a bare "host[:port]" meaning "http://"; an
/// optional "user[:password]@" (percent escapes decoded); an IPv6 host in
/// brackets; an optional port, else 80 (http), 443 (https) or 1080 (SOCKS5);
/// nothing after the authority but an optional "/". On failure returns a
/// short reason that never repeats any of the URL's bytes.
Error parseProxyURL(std::string_view url, ProxySettings* out);

/// Whether `host` (no brackets) is named by `noProxy`, a NO_PROXY list:
/// entries split on commas and blanks, empty ones skipped.
///  - A list of "*" alone matches every host; "*" among other entries
///    matches none.
///  - An IP entry ("10.0.0.1", "::1", "[::1]") matches that address; an
///    optional "/bits" suffix makes it a CIDR range ("10.0.0.0/8",
///    "fd00::/8"). A host matches it only when it is an address itself.
///  - Any other entry is a name: a leading "." is optional, and it matches
///    the host itself or any host ending in "." + entry, ignoring case and
///    one trailing "." on either side.
///  - A trailing ":port" on an entry is ignored: the entry applies to every
///    port. An IPv6 entry with a port must be in brackets ("[::1]:8080").
bool matchesNoProxy(std::string_view host, std::string_view noProxy);

/// The proxy for a connection to `host` (no brackets). The decision comes
/// first: the loopback rule (when `vars` has it) and NO_PROXY (else
/// no_proxy) may send the host directly, and only then is the proxy
/// variable parsed, so a malformed proxy fails only a connection that would
/// use it. Leaves `out` default (direct) when no proxy applies. On failure
/// returns Error{"proxy", "<VARIABLE>: <reason>"}, never quoting the value.
Error chooseProxy(std::string_view host, const ProxyVariables& vars,
                  const EnvLookup& env, ProxySettings* out);

/// Whether `host` is "localhost" (any case) or a loopback address
/// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104).
bool isLoopbackHost(std::string_view host);

/// `text` with every occurrence of each non-empty entry of `secrets`
/// replaced by "REDACTED", longest entries first. For texts from libcurl or
/// the OS, which may quote a proxy URL whole. A very short secret (a one
/// letter user name) is replaced wherever it appears, letters of ordinary
/// words included: the text may read oddly, but carries no secret.
std::string scrubSecrets(std::string_view text,
                         std::vector<std::string> secrets);

/// Tells a libcurl easy handle the decision: CURLOPT_PROXY (empty: direct),
/// CURLOPT_NOPROXY "" so that libcurl decides nothing itself, the
/// credentials as CURLOPT_PROXYUSERNAME / CURLOPT_PROXYPASSWORD with Basic
/// authentication, and for an HTTPS proxy CURLOPT_PROXY_CAINFO `caFile`
/// when not empty (else the system's trust store, host name checked).
void applyProxy(void* curl, const ProxySettings& settings,
                const std::string& caFile);
