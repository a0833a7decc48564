// Which proxy, if any, a connection goes through, from the environment.
#pragma once

#include <string>
#include <string_view>

#include "settings.h"

struct ProxySettings {
  std::string Proxy;    // the proxy URL for libcurl; empty: connect directly
  std::string NoProxy;  // libcurl's list of hosts reached directly
};

/// The proxy for a connection to `host` (no brackets): HTTP_PROXY, else
/// http_proxy; NO_PROXY, else no_proxy. "localhost" and loopback addresses
/// never use a proxy.
ProxySettings chooseProxy(std::string_view host, const EnvLookup& env);
