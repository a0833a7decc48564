// The proxy rule both clients share: the decision, NO_PROXY matching, proxy
// URL forms and the scrub of lower layers' texts.
#include "proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

TEST(Proxy, ChoosesFromEnvironment) {
  const ProxyVariables& gateway = gatewayProxyVariables;
  const ProxyVariables& store = storeProxyVariables;
  const struct {
    const char* name;
    const ProxyVariables& vars;
    const char* host;
    Env env;
    // An empty string means the connection goes direct.
    const char* wantProxy;  // "" direct
  } cases[] = {
      {"none", gateway, "example.org", {}, ""},
      {"upper case",
       gateway,
       "example.org",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://p:1"},
      {"lower case",
       gateway,
       "example.org",
       {{"http_proxy", "http://q:1"}},
       "http://q:1"},
      {"upper case first",
       gateway,
       "example.org",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:1"}},
       "http://p:1"},
      {"empty upper case falls back",
       gateway,
       "example.org",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://q:1"}},
       "http://q:1"},
      {"https variables ignored by the gateway",
       gateway,
       "example.org",
       {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:1"}},
       ""},
      {"store reads HTTPS_PROXY",
       store,
       "example.org",
       {{"HTTPS_PROXY", "socks5://p:1"}, {"HTTP_PROXY", "http://q:1"}},
       "socks5://p:1"},
      {"store reads https_proxy",
       store,
       "example.org",
       {{"https_proxy", "https://p"}},
       "https://p:443"},
      {"NO_PROXY names the host",
       gateway,
       "example.org",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a, example.org"}},
       ""},
      {"no_proxy names the host",
       store,
       "example.org",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.org"}},
       ""},
      {"NO_PROXY first",
       gateway,
       "example.org",
       {{"HTTP_PROXY", "http://p:1"},
        {"NO_PROXY", "other.org"},
        {"no_proxy", "example.org"}},
       "http://p:1"},
      {"empty NO_PROXY falls back",
       gateway,
       "example.org",
       {{"HTTP_PROXY", "http://p:1"},
        {"NO_PROXY", ""},
        {"no_proxy", "example.org"}},
       ""},
      // The loopback rule is the gateway's alone.
      {"localhost direct", gateway, "localhost", {{"HTTP_PROXY", "p:1"}}, ""},
      {"LOCALHOST direct", gateway, "LOCALHOST", {{"HTTP_PROXY", "p:1"}}, ""},
      {"127.0.0.1 direct", gateway, "127.0.0.1", {{"HTTP_PROXY", "p:1"}}, ""},
      {"127.9.8.7 direct", gateway, "127.9.8.7", {{"HTTP_PROXY", "p:1"}}, ""},
      {"::1 direct", gateway, "::1", {{"HTTP_PROXY", "p:1"}}, ""},
      {"mapped loopback direct",
       gateway,
       "::ffff:127.0.0.1",
       {{"HTTP_PROXY", "p:1"}},
       ""},
      {"128.0.0.1 proxied",
       gateway,
       "128.0.0.1",
       {{"HTTP_PROXY", "p:1"}},
       "http://p:1"},
      {"127.1 is a name, proxied",
       gateway,
       "127.1",
       {{"HTTP_PROXY", "p:1"}},
       "http://p:1"},
      {"store proxies loopback",
       store,
       "127.0.0.1",
       {{"HTTPS_PROXY", "p:1"}},
       "http://p:1"},
  };
  // SCOPED_TRACE tags any failure with the case's name. ASSERT_FALSE stops the whole test at the
  // first unexpected error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings p;
    Error err = chooseProxy(c.host, c.vars, envOf(c.env), &p);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(p.Proxy, c.wantProxy);
  }
}

// Only a proxy that will be used can fail a connection.
TEST(Proxy, DecidesBeforeParsing) {
  // The host's bracket is never closed, so parsing this fails whenever it is tried.
  const std::string bad = "http://bob:PxS3cret@[::1";
  const struct {
    const char* name;
    const ProxyVariables& vars;
    const char* host;
    Env env;
    // The error names the variable as it was spelled in the environment and the reason. The URL
    // itself is left out.
    const char* wantError;  // "" none
  } cases[] = {
      {"used",
       gatewayProxyVariables,
       "example.org",
       {{"HTTP_PROXY", bad}},
       "proxy: HTTP_PROXY: malformed host"},
      {"lower case named",
       storeProxyVariables,
       "example.org",
       {{"https_proxy", bad}},
       "proxy: https_proxy: malformed host"},
      {"NO_PROXY excludes",
       storeProxyVariables,
       "example.org",
       {{"HTTPS_PROXY", bad}, {"NO_PROXY", ".org"}},
       ""},
      {"NO_PROXY star",
       gatewayProxyVariables,
       "example.org",
       {{"HTTP_PROXY", "ftp://x"}, {"no_proxy", "*"}},
       ""},
      {"loopback",
       gatewayProxyVariables,
       "localhost",
       {{"HTTP_PROXY", bad}},
       ""},
  };
  // When NO_PROXY or the loopback rule sends the host direct, the unparseable value is never read,
  // so there is no error. ".org" covers example.org and "*" covers every host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings p;
    Error err = chooseProxy(c.host, c.vars, envOf(c.env), &p);
    EXPECT_EQ(err.message(), c.wantError);
    // The result stays direct both on error and when the proxy is skipped.
    EXPECT_EQ(p.Proxy, "");
  }
}

TEST(Proxy, MatchesNoProxy) {
  const struct {
    const char* host;
    const char* list;
    bool want;
  } cases[] = {
      // Lists
      {"a.org", "", false},
      {"a.org", "*", true},
      {"a.org", "x.org,*", false},  // "*" only alone
      {"a.org", "x.org, a.org", true},
      {"a.org", " x.org\ta.org ", true},
      {"a.org", ",,a.org,,", true},
      // Names
      {"a.org", "A.ORG", true},
      {"A.Org", "a.org", true},
      {"www.a.org", "a.org", true},
      {"www.a.org", ".a.org", true},
      {"a.org", ".a.org", true},
      {"xa.org", "a.org", false},
      {"a.org", "www.a.org", false},
      {"a.org.", "a.org", true},
      {"a.org", "a.org.", true},
      {"a.org", "a.org:8080", true},  // a port is ignored
      {"a.org", ".", false},
      {"127.1", "127.1", true},
      // Addresses
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/31", false},
      {"10.1.2.3", "10.1.2.2/31", true},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "10.1.2.3:443", true},
      {"10.1.2.3", "2.3", false},  // no suffix match for addresses
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"::1", "[::1]:8080", true},
      {"::1", "0:0::1", true},
      {"fd00::5", "fd00::/8", true},
      {"fe00::5", "fd00::/8", false},
      {"fd00::5", "[fd00::]/16", true},
      {"10.1.2.3", "::/0", false},  // families differ
      {"a.org", "10.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in \"" + c.list + "\"");
    EXPECT_EQ(matchesNoProxy(c.host, c.list), c.want);
  }
}

// The scheme is lower-cased, and without a scheme the URL is taken as http. Default ports are 80,
// 443 and 1080 by scheme. One trailing slash is dropped and the host keeps its case. The
// credentials are percent-decoded. The host follows the last '@' and the user ends at the first
// ':', so an '@' can sit inside the password, and either part may be empty.
TEST(Proxy, ParsesURLForms) {
  const struct {
    const char* url;
    const char* wantProxy;
    const char* wantUser;
    const char* wantPassword;
  } cases[] = {
      // Default ports by scheme
      {"http://p", "http://p:80", "", ""},
      {"https://p", "https://p:443", "", ""},
      {"socks5://p", "socks5://p:1080", "", ""},
      {"socks5h://p", "socks5h://p:1080", "", ""},
      {"p", "http://p:80", "", ""},
      {"p:3128", "http://p:3128", "", ""},
      {"HTTP://p:1/", "http://p:1", "", ""},
      {"SoCkS5H://p:1", "socks5h://p:1", "", ""},
      {"http://P.Example-1.org:65535", "http://P.Example-1.org:65535", "", ""},
      {"http://[::1]", "http://[::1]:80", "", ""},
      {"socks5://[fd00::2]:9", "socks5://[fd00::2]:9", "", ""},
      {"http://127.0.0.1:8", "http://127.0.0.1:8", "", ""},
      // Credentials
      {"http://bob:pw@p:1", "http://p:1", "bob", "pw"},
      {"bob:pw@p", "http://p:80", "bob", "pw"},
      {"http://bob@p:1", "http://p:1", "bob", ""},
      {"http://b%40b:p%3Aw%2F%25@p:1", "http://p:1", "b@b", "p:w/%"},
      {"http://bob:a@b@p:1", "http://p:1", "bob", "a@b"},
      {"https://:pw@[::1]:2", "https://[::1]:2", "", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ProxySettings p;
    Error err = parseProxyURL(c.url, &p);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(p.Proxy, c.wantProxy);
    EXPECT_EQ(p.User, c.wantUser);
    EXPECT_EQ(p.Password, c.wantPassword);
  }
}

// Every rejection names what is wrong and none repeats the URL's bytes.
TEST(Proxy, RejectsBadURLsWithoutQuotingThem) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"ftp://bob:PxS3cret@p:1", "unsupported scheme"},
      {"socks4://bob:PxS3cret@p:1", "unsupported scheme"},
      {"://bob:PxS3cret@p:1", "unsupported scheme"},
      {"http://bob:PxS3cret@[::1", "malformed host"},
      {"http://bob:PxS3cret@[nothost]:1", "malformed host"},
      {"http://bob:PxS3cret@[::1]x", "malformed host"},
      {"http://bob:PxS3cret@::1", "malformed host"},
      {"http://bob:PxS3cret@", "malformed host"},
      {"http://bob:PxS3cret@:8080", "malformed host"},
      {"http://bob:PxS3cret@p q:1", "malformed host"},
      {"http://bob:PxS3cret@p:", "bad port"},
      {"http://bob:PxS3cret@p:0", "bad port"},
      {"http://bob:PxS3cret@p:65536", "bad port"},
      {"http://bob:PxS3cret@p:+80", "bad port"},
      {"http://bob:PxS3cret@p:8x", "bad port"},
      {"http://bob:PxS3cret@p:1/path", "a path, query or fragment"},
      {"http://bob:PxS3cret@p:1?q", "a path, query or fragment"},
      {"http://bob:PxS3cret@p:1#f", "a path, query or fragment"},
      {"http://bob:PxS3cret%4@p:1", "bad percent escape"},
      {"http://bob:PxS3cret%zz@p:1", "bad percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ProxySettings p;
    Error err = parseProxyURL(c.url, &p);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_THAT(err.message(), Not(HasSubstr("PxS3cret")));
    EXPECT_THAT(err.message(), Not(HasSubstr("bob")));
    EXPECT_EQ(p.Proxy, "");
    EXPECT_EQ(p.Password, "");
  }
}

// The decoded credentials come from escaped ones, so the secrets include both forms. The first
// case shows the user and password text of the URL, still escaped, replaced as one piece.
TEST(Proxy, ScrubsSecrets) {
  ProxySettings p;
  ASSERT_FALSE(parseProxyURL("http://b%6Fb:Px%53ecret@[::1]:1", &p));
  EXPECT_EQ(p.User, "bob");
  EXPECT_EQ(p.Password, "PxSecret");
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://b%6Fb:Px%53ecret@[::1'",
       "Unsupported proxy syntax in 'http://REDACTED@[::1'"},
      {"user bob, password PxSecret", "user REDACTED, password REDACTED"},
      {"b%6Fb or Px%53ecret", "REDACTED or REDACTED"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrubSecrets(c.text, p.secrets()), c.want);
  }
  // Empty secrets change nothing; a replacement is never scrubbed again.
  EXPECT_EQ(scrubSecrets("abc", {"", ""}), "abc");
  // Three replacements are made, one for each of x, E and x. If the inserted text were searched
  // again, its own 'E's would match.
  EXPECT_EQ(scrubSecrets("xEx", {"E", "x"}), "REDACTEDREDACTEDREDACTED");
}

}  // namespace
