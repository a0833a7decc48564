// The store client over real HTTPS: a local TLS server with a certificate
// from a test CA, and tinyproxy for the proxy path.
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "local_server.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

/// The proxy variables of a fetch; nullopt unsets one.
struct ProxyValues {
  std::optional<std::string> HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy;
};

ScopedEnv::Vars proxyVars(const ProxyValues& v) {
  return {{"HTTPS_PROXY", v.HTTPS_PROXY},
          {"https_proxy", v.https_proxy},
          {"NO_PROXY", v.NO_PROXY},
          {"no_proxy", v.no_proxy}};
}

std::string ids(const std::vector<FeaturedItem>& items) {
  std::string out;
  for (const FeaturedItem& i : items) out += std::to_string(i.ID) + " ";
  return out;
}

// One free item, for the paths that only need a sound reply.
constexpr std::string_view okBody =
    R"({"specials":{"items":[{"id":42,"name":"Ok","discount_percent":100,)"
    R"("final_price":0,"original_price":100}]}})";

TEST(FreeRule, ExactlyFullDiscountOfAPositivePrice) {
  const struct {
    FeaturedItem item;
    bool want;
  } cases[] = {
      {{1, "A", 100, 0, 1999}, true},
      {{10, "", 100, 0, 1}, true},
      {{-5, "", 100, 777, 1}, true},  // the final price plays no part
      {{2, "", 100, 0, INT64_MAX}, true},
      {{3, "", 100, 0, 0}, false},
      {{4, "", 100, 0, -1}, false},
      {{5, "", 100, 0, INT64_MIN}, false},
      {{6, "", 99, 0, 5}, false},
      {{7, "", 101, 0, 5}, false},
      {{8, "", -100, 0, 5}, false},
      {{9, "", 100 + (int64_t{1} << 32), 0, 5}, false},  // no 32-bit wrap
      {{}, false},  // what a null element decodes to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.ID);
    EXPECT_EQ(isFreeNow(c.item), c.want);
  }
}

class StoreClient : public testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestStoreServer; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(server->port, 0) << "store server did not start";
    serve("ok.json", okBody);
  }

  void serve(const std::string& name, std::string_view body) {
    writeFile(server->root() + "/" + name, body);
  }
  Error fetch(std::string_view path, std::vector<FeaturedItem>* items,
              std::chrono::milliseconds limit = fetchTimeout) {
    return fetchFreeGamesFrom(server->url(path), server->caFile(), limit,
                              items);
  }
  // /file/ok.json, on a connection of its own, with the proxy variables
  // read from `env` and the certificates of `caFile` trusted.
  Error fetchOkWith(Env env, const std::string& caFile) {
    std::vector<FeaturedItem> free;
    Error err = fetchFreeGamesFrom(server->url("/file/ok.json?close"), caFile,
                                   fetchTimeout, &free, envOf(std::move(env)));
    if (!err && ids(free) != "42 ") return Error{"wrong items", ids(free)};
    return err;
  }

  static TestStoreServer* server;
  // No proxy from the test's own environment.
  ScopedEnv noProxy{proxyVars({})};
};

TestStoreServer* StoreClient::server = nullptr;

TEST_F(StoreClient, KeepsFreeGamesInReplyOrder) {
  serve(
      "free.json",
      R"({"specials":{"items":[)"
      R"({"id":1,"name":"A","discount_percent":100,"final_price":0,"original_price":1999},)"
      R"({"id":2,"name":"B","discount_percent":100,"original_price":0},)"
      R"({"id":3,"name":"C","discount_percent":90,"original_price":999},)"
      R"({"id":4,"name":"D","discount_percent":100,"original_price":-1},)"
      R"({"id":1,"name":"A","discount_percent":100,"final_price":777,"original_price":1999},)"
      R"({"id":0,"name":"","discount_percent":100,"original_price":1},)"
      R"({"id":-5,"discount_percent":100,"original_price":1},)"
      R"({"id":6,"discount_percent":100,"original_price":null},)"
      R"({"id":7,"discount_percent":99,"original_price":5}]},)"
      R"("top_sellers":{"items":[{"id":8,"discount_percent":100,"original_price":1}]}})");
  std::vector<FeaturedItem> free;
  Error err = fetch("/file/free.json", &free);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(ids(free), "1 1 0 -5 ");
  EXPECT_EQ(free[0].Name, "A");
  EXPECT_EQ(free[0].OriginalPrice, 1999);
  EXPECT_EQ(free[1].FinalPrice, 777);
  EXPECT_EQ(free[2].Name, "");
}

TEST_F(StoreClient, RealReply) {
  const std::string real =
      readFile(TARNWICK_DATA_DIR "/featuredcategories-real.json");
  ASSERT_FALSE(real.empty());
  serve("real.json", real);
  std::vector<FeaturedItem> free;
  Error err = fetch("/file/real.json", &free);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(free.size(), 0u);

  // The same reply with its first special made free.
  std::string edited = real;
  const std::string from = R"("discount_percent":38,"original_price":799)";
  size_t at = edited.find(from, edited.find("\"specials\""));
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, from.size(),
                 R"("discount_percent":100,"original_price":799)");
  serve("edited.json", edited);
  err = fetch("/file/edited.json", &free);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(ids(free), "4001890 ");
  EXPECT_EQ(free[0].Name, "How to Fish");
  EXPECT_EQ(free[0].FinalPrice, 495);
}

TEST_F(StoreClient, EmptyRepliesSucceed) {
  const char* bodies[] = {"null", "{}", R"({"specials":null})",
                          R"({"specials":{"items":null}})",
                          R"({"specials":{"items":[]}})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    serve("empty.json", body);
    std::vector<FeaturedItem> free{FeaturedItem{}};
    Error err = fetch("/file/empty.json", &free);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(free.empty());
  }
}

TEST_F(StoreClient, OtherStatusesAreFinal) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/status/204", "steam api: status 204"},
      {"/status/404", "steam api: status 404"},
      {"/status/503", "steam api: status 503"},
      {"/status/500", "steam api: status 500"},
      {"/status/302", "steam api: status 302"},
      {"/status/302?location=", "steam api: status 302"},
      {"/status/300?location=/file/ok.json", "steam api: status 300"},
      {"/status/304?location=/file/ok.json", "steam api: status 304"},
      {"/status/305?location=/file/ok.json", "steam api: status 305"},
      {"/status/306?location=/file/ok.json", "steam api: status 306"},
      {"/status/201", "steam api: status 201"},
      {"/file/missing.json", "steam api: status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<FeaturedItem> free;
    Error err = fetch(c.path, &free);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.cause, "");
    EXPECT_TRUE(free.empty());
  }
}

TEST_F(StoreClient, FollowsRedirects) {
  const std::string absolute = server->url("/file/ok.json");
  const std::string cases[] = {
      "/status/301?location=/file/ok.json",
      "/status/302?location=/file/ok.json",
      "/status/303?location=/file/ok.json",
      "/status/307?location=/file/ok.json",
      "/status/308?location=/file/ok.json",
      "/status/302?location=../file/ok.json",  // relative to /status/302
      "/status/302?location=" + absolute,
      "/hops/9/ok.json",  // nine redirects, the tenth request answers
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    std::vector<FeaturedItem> free;
    Error err = fetch(path, &free);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(ids(free), "42 ");
  }
}

TEST_F(StoreClient, FailsOnTenthRedirect) {
  std::vector<FeaturedItem> free;
  Error err = fetch("/hops/10/ok.json", &free);
  EXPECT_EQ(err.message(), "steam api: stopped after 10 redirects");
}

TEST_F(StoreClient, OneLimitCoversTheWholeRedirectChain) {
  // Two redirects and the reply, each 600 ms late: every request keeps well
  // within the limit, and the last one starts before it has passed, so only
  // a limit over the whole chain ends the fetch.
  std::vector<FeaturedItem> free;
  Error err = fetch("/hops/2/ok.json?delay=0.6", &free, 1500ms);
  EXPECT_THAT(err.message(), StartsWith("steam api: "));
  EXPECT_TRUE(free.empty());
}

TEST_F(StoreClient, InterimReplyIsNotTheFinalOne) {
  // "103 Early Hints", then the 200 with the body.
  std::vector<FeaturedItem> free;
  Error err = fetch("/early/ok.json", &free);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ids(free), "42 ");
}

TEST_F(StoreClient, BadRedirectTargets) {
  const struct {
    const char* path;
    const char* wantCause;  // a fragment
  } cases[] = {
      // Only web URLs are followed, never a local file.
      {"/status/302?location=file:///etc/passwd", "\"file\" not supported"},
      {"/status/301?location=http://[::1",
       "cannot parse Location \"http://[::1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<FeaturedItem> free;
    Error err = fetch(c.path, &free);
    EXPECT_EQ(err.text, "steam api");
    EXPECT_THAT(err.cause, HasSubstr(c.wantCause));
  }
}

TEST_F(StoreClient, DecodeErrors) {
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "parse json: unexpected end of input at offset 0"},
      {"[]",
       "parse json: the reply must be an object, not an array at offset 0"},
      {"{} {}",
       "parse json: invalid character '{' after top-level value at offset 3"},
      {R"({"specials":{"items":[{"discount_percent":100,"original_price":1},)"
       R"({"discount_percent":100.0}]}})",
       "parse json: \"discount_percent\" must be an integer, not 100.0 at "
       "offset "
       "86"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    serve("bad.json", c.body);
    std::vector<FeaturedItem> free;
    Error err = fetch("/file/bad.json", &free);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(free.empty());
  }
}

TEST_F(StoreClient, TransportErrors) {
  TempDir otherCA;
  ASSERT_TRUE(makeTestCA(otherCA.path, {"127.0.0.1"}));
  std::vector<FeaturedItem> free;
  Error err = fetchFreeGamesFrom(server->url("/file/ok.json"),
                                 otherCA.path + "/ca.pem", fetchTimeout, &free);
  EXPECT_THAT(err.message(), StartsWith("steam api: "));
  EXPECT_THAT(err.message(), HasSubstr("certificate"));

  // The certificate names 127.0.0.1 and localhost, nothing else.
  err = fetchFreeGamesFrom(
      "https://127.0.0.2:" + std::to_string(server->port) + "/file/ok.json",
      server->caFile(), fetchTimeout, &free);
  EXPECT_THAT(err.message(), StartsWith("steam api: "));

  err = fetchFreeGamesFrom(
      "https://127.0.0.1:" + std::to_string(pickFreePort()) + "/",
      server->caFile(), fetchTimeout, &free);
  EXPECT_THAT(err.message(), StartsWith("steam api: "));
  EXPECT_TRUE(free.empty());
}

// The one slow test: the real limit passing before the headers are in.
TEST_F(StoreClient, HeadersAfterLimitFailTheGet) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<FeaturedItem> free;
  Error err = fetch("/late/17", &free);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(err.message(), StartsWith("steam api: "));
  EXPECT_THAT(err.message(), HasSubstr("timed out"));
  EXPECT_GE(took, fetchTimeout);
  EXPECT_LT(took, fetchTimeout + 1500ms);
}

TEST_F(StoreClient, StalledBodyFailsTheRead) {
  std::vector<FeaturedItem> free;
  Error err = fetch("/stall", &free, 1000ms);
  EXPECT_THAT(err.message(), StartsWith("read body: "));
  EXPECT_THAT(err.message(), HasSubstr("timed out"));
}

TEST_F(StoreClient, BodySizeCap) {
  constexpr size_t cap = size_t{12} << 20;
  // The cap does not depend on the time limit; a generous one keeps slow
  // sanitizer builds clear of it.
  constexpr auto limit = 60s;
  // With a Content-Length the reply is refused before its body; without
  // one, the body is read until it passes the cap.
  for (const char* query : {"", "?nolength"}) {
    SCOPED_TRACE(query);
    std::vector<FeaturedItem> free;
    Error err =
        fetch("/large/" + std::to_string(cap + 1) + query, &free, limit);
    EXPECT_EQ(err.message(), "read body: body larger than 12 MiB");
    // A body of exactly the cap is read whole (and is no JSON: blanks only).
    err = fetch("/large/" + std::to_string(cap) + query, &free, limit);
    EXPECT_EQ(err.message(), "parse json: unexpected end of input at offset " +
                                 std::to_string(cap));
  }
}

TEST_F(StoreClient, ReusesConnectionBetweenCalls) {
  std::vector<FeaturedItem> first, second;
  ASSERT_FALSE(fetch("/connection", &first));
  ASSERT_FALSE(fetch("/connection", &second));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].ID, second[0].ID);
}

TEST_F(StoreClient, ProxyFromEnvironment) {
  Tinyproxy proxy(server->port);
  ASSERT_TRUE(proxy.ready) << "tinyproxy did not start";
  const std::string dead = "http://127.0.0.1:" + std::to_string(pickFreePort());
  const std::string via = proxy.url();
  enum Route { Proxied, Direct, Fails };
  const struct {
    const char* what;
    ProxyValues env;
    Route want;
  } cases[] = {
      {"upper case", {via, {}, {}, {}}, Proxied},
      {"lower case", {{}, via, {}, {}}, Proxied},
      {"upper case wins", {via, dead, {}, {}}, Proxied},
      {"upper case wins over a working one", {dead, via, {}, {}}, Fails},
      {"empty upper case falls back", {"", via, {}, {}}, Proxied},
      {"NO_PROXY names the host", {dead, {}, "127.0.0.1", {}}, Direct},
      {"no_proxy names the host", {dead, {}, {}, "127.0.0.1"}, Direct},
      {"NO_PROXY wins", {dead, {}, "example.com", "127.0.0.1"}, Fails},
      {"NO_PROXY of another host", {via, {}, "example.com", {}}, Proxied},
      {"no proxy set", {{}, {}, {}, {}}, Direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(proxyVars(c.env));
    const int before = proxy.tunnels();
    std::vector<FeaturedItem> free;
    // The server closes each connection, so no call reuses a tunnel.
    Error err = fetch("/file/ok.json?close", &free);
    if (c.want == Fails) {
      EXPECT_THAT(err.message(), StartsWith("steam api: "));
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(ids(free), "42 ");
    EXPECT_EQ(proxy.tunnels() - before, c.want == Proxied ? 1 : 0);
  }
}

// A redirect to another host decides the proxy anew: the certificate
// names both localhost and 127.0.0.1, and NO_PROXY only one of them.
TEST_F(StoreClient, DecidesProxyPerRequest) {
  Tinyproxy proxy(server->port);
  ASSERT_TRUE(proxy.ready);
  const std::string port = std::to_string(server->port);
  const struct {
    const char* noProxy;
    const char* first;   // host of the first request
    const char* second;  // host the redirect leads to
  } cases[] = {{"localhost", "localhost", "127.0.0.1"},
               {"127.0.0.1", "localhost", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy);
    const int before = proxy.tunnels();
    std::vector<FeaturedItem> free;
    Error err = fetchFreeGamesFrom(
        "https://" + std::string(c.first) + ":" + port +
            "/status/302?location=https://" + c.second + ":" + port +
            "/file/ok.json",
        server->caFile(), fetchTimeout, &free,
        envOf({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", c.noProxy}}));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ids(free), "42 ");
    // tinyproxy logs CONNECTs to 127.0.0.1 only.
    EXPECT_EQ(proxy.tunnels() - before,
              std::string(c.noProxy) == "localhost" ? 1 : 0);
  }
}

TEST_F(StoreClient, ProxyURLForms) {
  HttpsProxy https(server->port);
  ASSERT_TRUE(https.ready);
  Tinyproxy http(server->port);
  ASSERT_TRUE(http.ready);
  // The store's CA and the proxy's, one file for both.
  TempDir dir;
  const std::string bothCAs = dir.path + "/both.pem";
  writeFile(bothCAs, readFile(server->caFile()) + readFile(https.caFile()));
  const std::string httpsPort = std::to_string(https.port);

  Error err = fetchOkWith({{"HTTPS_PROXY", https.url()}}, bothCAs);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(https.tunnels(), 1);
  err = fetchOkWith({{"https_proxy", "HTTPS://localhost:" + httpsPort + "/"}},
                    bothCAs);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(https.tunnels(), 2);
  err = fetchOkWith({{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(http.port)}},
                    server->caFile());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(http.tunnels(), 1);

  // An unusable proxy is never read for a host that NO_PROXY names: the
  // decision comes first.
  const Env direct[] = {
      {{"HTTPS_PROXY", "http://bob:PxS3cret@[::1"}, {"NO_PROXY", "127.0.0.1"}},
      {{"HTTPS_PROXY", "ftp://bob:PxS3cret@x"}, {"no_proxy", "*"}},
      {{"HTTPS_PROXY", "http://bob:PxS3cret@[::1"},
       {"NO_PROXY", "10.0.0.0/8, 127.0.0.0/8"}},
  };
  for (const Env& env : direct) {
    err = fetchOkWith(env, server->caFile());
    EXPECT_FALSE(err) << err.message();
  }

  // Without a port, the scheme's: never libcurl's 1080 for all.
  const struct {
    const char* proxy;
    const char* want;
  } defaults[] = {{"http://127.0.0.1", "port 80 "},
                  {"127.0.0.1", "port 80 "},
                  {"https://127.0.0.1", "port 443 "},
                  {"socks5://127.0.0.1", "port 1080 "}};
  for (const auto& c : defaults) {
    SCOPED_TRACE(c.proxy);
    err = fetchOkWith({{"HTTPS_PROXY", c.proxy}}, server->caFile());
    if (err.message().find("Couldn't connect") == std::string::npos) {
      GTEST_SKIP() << "something listens on the default port: "
                   << err.message();
    }
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
}

TEST_F(StoreClient, ProxyCredentials) {
  Tinyproxy http(server->port, "bob", "PxS3cret");
  HttpsProxy https(server->port, "bob", "PxS3cret");
  Microsocks socks("bob", "P@x:S3cret");
  ASSERT_TRUE(http.ready);
  ASSERT_TRUE(https.ready);
  ASSERT_TRUE(socks.ready);
  TempDir dir;
  const std::string bothCAs = dir.path + "/both.pem";
  writeFile(bothCAs, readFile(server->caFile()) + readFile(https.caFile()));
  const std::string at127 = "@127.0.0.1:";
  const std::string httpPort = std::to_string(http.port);
  const std::string httpsPort = std::to_string(https.port);
  const std::string socksPort = std::to_string(socks.port);

  const std::string good[] = {
      "http://bob:PxS3cret" + at127 + httpPort,
      "https://bob:PxS3cret" + at127 + httpsPort,
      "socks5://bob:P%40x%3AS3cret" + at127 + socksPort,
      "socks5h://bob:P%40x%3AS3cret" + at127 + socksPort,
  };
  for (const std::string& proxy : good) {
    SCOPED_TRACE(proxy);
    Error err = fetchOkWith({{"HTTPS_PROXY", proxy}}, bothCAs);
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_EQ(http.tunnels(), 1);
  EXPECT_EQ(https.tunnels(), 1);

  // Every failure with credentials in play: the text says what failed and
  // holds none of them.
  TempDir otherCA;
  ASSERT_TRUE(makeTestCA(otherCA.path, {"127.0.0.1"}));
  const std::string dead = std::to_string(pickFreePort());
  const struct {
    const char* name;
    std::string proxy;
    std::string caFile;
    const char* want;  // a fragment
  } failures[] = {
      {"malformed", "http://bob:PxS3cret@[::1", bothCAs,
       "steam api: proxy: HTTPS_PROXY: malformed host"},
      {"dead", "http://bob:PxS3cret" + at127 + dead, bothCAs,
       "Couldn't connect"},
      {"wrong password at tinyproxy", "http://bob:PxS3cretX" + at127 + httpPort,
       bothCAs, "response 401"},
      {"wrong password at the HTTPS proxy",
       "https://bob:PxS3cretX" + at127 + httpsPort, bothCAs, "response 401"},
      {"wrong password at microsocks",
       "socks5://bob:PxS3cret" + at127 + socksPort, bothCAs, "rejected"},
      {"untrusted HTTPS proxy", "https://bob:PxS3cret" + at127 + httpsPort,
       server->caFile(), "certificate"},
      {"HTTPS proxy under another name",
       "https://bob:PxS3cret@127.0.0.2:" + httpsPort, bothCAs, "steam api: "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    Error err = fetchOkWith({{"HTTPS_PROXY", c.proxy}}, c.caFile);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_THAT(err.message(), StartsWith("steam api: "));
    EXPECT_THAT(err.message(), Not(HasSubstr("PxS3cret")));
    EXPECT_THAT(err.message(), Not(HasSubstr("bob")));
  }
}

}  // namespace
