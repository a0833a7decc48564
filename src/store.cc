#include "store.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "proxy.h"

namespace {

/// The store API, on the host of the store pages.
const std::string featuredCategoriesURL =
    "https://" + std::string(storeHost) +
    "/api/featuredcategories?cc=us&l=english";

// libcurl's connect timeout spans the TCP connect, a proxy's CONNECT and the
// TLS handshake; it bounds the handshake to 10 seconds inside the fetch's 15.
constexpr long handshakeTimeoutMs = 10000;
// A pooled connection idle this long is closed instead of reused.
constexpr long maxIdleSeconds = 90;
// The first request and up to nine redirects.
constexpr int maxRequests = 10;
// The store's reply is about 50 KB. The cap keeps a broken upstream from
// making the bot hold unbounded memory, while leaving room for replies two
// hundred times the real one. It also bounds the longest name: a name of
// invalid bytes decodes to three times its size (U+FFFD each) and is held
// about twice while it is announced, so a poll stays under 100 MB.
constexpr size_t maxBodyBytes = size_t{12} << 20;

/// The connection machinery that every fetch shares for the life of the
/// process: libcurl's connection pool, DNS cache and TLS sessions. Each kind
/// of shared data has its own lock, so fetches on several threads are safe.
struct ConnectionPool {
  ConnectionPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnectionPool() { curl_share_cleanup(share); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionPool*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionPool*>(self)->locks[data].unlock();
  }

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

CURLSH* connectionPool() {
  static ConnectionPool pool;
  return pool.share;
}

/// What one request of a fetch received.
struct Reply {
  CURL* handle = nullptr;
  bool headersDone = false;  // the final reply's header block is complete
  long status = 0;           // its status, once headersDone
  std::string location;      // its first Location header's value, trimmed
  bool tooLarge = false;     // the body passed maxBodyBytes
  std::vector<char> body;    // grown by onBody alone, never past the cap
};

size_t onHeader(char* data, size_t, size_t size, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    reply->location.clear();  // a new reply begins
    return size;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(reply->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size;  // interim; more follows
    reply->headersDone = true;
    reply->status = status;
    // Only a 200 reply is read: stopping here leaves any other body unread.
    if (status != 200) return 0;
    curl_off_t length = -1;
    curl_easy_getinfo(reply->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                      &length);
    if (length > static_cast<curl_off_t>(maxBodyBytes)) {
      reply->tooLarge = true;
      return 0;
    }
    // A declared length sizes the buffer once, with no copy as it fills.
    if (length > 0) reply->body.reserve(static_cast<size_t>(length));
    return size;
  }
  constexpr std::string_view name = "location:";
  if (reply->location.empty() && line.size() >= name.size() &&
      strncasecmp(line.data(), name.data(), name.size()) == 0) {
    std::string_view value = line.substr(name.size());
    constexpr std::string_view blanks = " \t\r\n";
    size_t first = value.find_first_not_of(blanks);
    if (first != std::string_view::npos) {
      value = value.substr(first, value.find_last_not_of(blanks) + 1 - first);
      reply->location = value;
    }
  }
  return size;
}

size_t onBody(char* data, size_t, size_t size, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  std::vector<char>& body = reply->body;
  if (size > maxBodyBytes - body.size()) {
    reply->tooLarge = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  if (size > body.capacity() - body.size()) {
    // Doubling, but never past the cap: while the buffer moves, it is held
    // twice, the new copy at most maxBodyBytes.
    body.reserve(std::min(std::max(2 * body.capacity(), body.size() + size),
                          maxBodyBytes));
  }
  body.insert(body.end(), data, data + size);
  return size;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string curlText(CURLcode code, const char* detail) {
  std::string_view text(detail);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text.empty() ? curl_easy_strerror(code) : std::string(text);
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

/// `location` resolved against `base` (RFC 3986 section 5.2) by libcurl's
/// URL parser, as its own redirect following does; "" when it cannot be.
std::string resolveLocation(const std::string& base,
                            const std::string& location) {
  URLHandle url(curl_url(), curl_url_cleanup);
  if (url == nullptr ||
      curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE |
                       CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

/// The host of `url` without brackets; "" when it cannot be parsed.
std::string hostOf(const std::string& url) {
  URLHandle parsed(curl_url(), curl_url_cleanup);
  char* text = nullptr;
  if (parsed == nullptr ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK) {
    return "";
  }
  std::string_view host(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string out(host);
  curl_free(text);
  return out;
}

}  // namespace

bool isFreeNow(const FeaturedItem& item) {
  return item.DiscountPct == 100 && item.OriginalPrice > 0;
}

Error fetchFreeGames(std::vector<FeaturedItem>* free) {
  return fetchFreeGamesFrom(featuredCategoriesURL, "", fetchTimeout, free);
}

Error fetchFreeGamesFrom(const std::string& url, const std::string& caFile,
                         std::chrono::milliseconds limit,
                         std::vector<FeaturedItem>* free,
                         const EnvLookup& env) {
  using Clock = std::chrono::steady_clock;
  free->clear();
  const Clock::time_point deadline = Clock::now() + limit;

  EasyHandle easy(curl_easy_init(), curl_easy_cleanup);
  if (easy == nullptr) return Error{"steam api", "cannot make a curl handle"};
  CURL* h = easy.get();
  char detail[CURL_ERROR_SIZE];
  curl_easy_setopt(h, CURLOPT_SHARE, connectionPool());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, maxIdleSeconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, handshakeTimeoutMs);
  // Redirects are followed below, and only to web URLs: never to file: or
  // any other scheme libcurl knows.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());

  std::string target = url;
  for (int request = 1;; ++request) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      return Error{"steam api", "time limit passed before the reply"};
    }
    // A redirect may lead to another host: the proxy rule applies anew.
    ProxySettings proxy;
    if (Error err =
            chooseProxy(hostOf(target), storeProxyVariables, env, &proxy)) {
      return Error{"steam api", err.message()};
    }
    applyProxy(h, proxy, caFile);
    // libcurl's texts about a proxy may quote it; its credentials never
    // leave in an error.
    auto transportText = [&](CURLcode code) {
      return scrubSecrets(curlText(code, detail), proxy.secrets());
    };
    Reply reply;
    reply.handle = h;
    detail[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(h);

    if (reply.headersDone && reply.status != 200) {
      if (!isFollowedRedirect(reply.status) || reply.location.empty()) {
        return Error{"steam api: status " + std::to_string(reply.status), ""};
      }
      if (request == maxRequests) {
        // Every reply so far was a redirect: one per request.
        return Error{
            "steam api",
            "stopped after " + std::to_string(maxRequests) + " redirects"};
      }
      std::string next = resolveLocation(target, reply.location);
      if (next.empty()) {
        return Error{"steam api",
                     "cannot parse Location \"" + reply.location + "\""};
      }
      target = std::move(next);
      continue;
    }
    if (!reply.headersDone) {
      return Error{"steam api", code != CURLE_OK ? transportText(code)
                                                 : "reply without headers"};
    }
    if (reply.tooLarge) {
      return Error{
          "read body",
          "body larger than " + std::to_string(maxBodyBytes >> 20) + " MiB"};
    }
    if (code != CURLE_OK) return Error{"read body", transportText(code)};

    FeaturedCategories categories;
    if (Error err = decodeFeaturedCategories(
            std::string_view(reply.body.data(), reply.body.size()), &categories,
            isFreeNow)) {
      return Error{"parse json", err.message()};
    }
    *free = std::move(categories.Specials.Items);
    return Error{};
  }
}
