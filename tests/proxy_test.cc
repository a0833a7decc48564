// Which proxy a connection goes through.
#include "proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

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

}  // namespace
