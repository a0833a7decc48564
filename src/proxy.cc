#include "proxy.h"

#include <arpa/inet.h>

#include "ascii.h"

namespace {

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

}  // namespace

ProxySettings chooseProxy(std::string_view host, const EnvLookup& env) {
  if (isLoopbackHost(host)) return {};
  auto either = [&](const char* upper, const char* lower) {
    std::string_view v = env(upper);
    return std::string(v.empty() ? env(lower) : v);
  };
  return ProxySettings{either("HTTP_PROXY", "http_proxy"),
                       either("NO_PROXY", "no_proxy")};
}
