// The provider client against a loopback provider: discovery, the key set's expiry, one rebuild
// for many callers, a provider that is down and comes back, and time-outs.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "http/oidc/oidc_client.hpp"
#include "support/log_capture.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "support/http_peer.hpp"
#include "support/jwt.hpp"

namespace tovek::http::oidc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs build_oidc_client and get_or_refresh_client against an HTTP peer inside the test process.
// Provider scripts the discovery document and the key set, client() gives a client record aimed at
// that peer, and the peer's request counts show how often the network was used. The plain tests
// build directly; the fixture's tests go through an OIDCClientLock on a live runtime, where
// callers meet and share a rebuild. The HttpClient tests need no Provider: one uses a raw socket,
// the others check URL helpers. The signing key is a function-local static, so each Provider
// publishes the same key and it is made once.
const test::SigningKey& key() {
  static const test::SigningKey k = test::SigningKey::rsa("k1");
  return k;
}

// A provider serving discovery (with or without an end-session endpoint) and its key set.
struct Provider {
  explicit Provider(const std::string& jwks_cache_control = "max-age=3600", bool end_session = true) {
    // The peer is a member, so it exists before this body runs and base() can already be used. The
    // issuer must equal what client() passes by default, character for character, or a build is
    // refused.
    json doc = {{"issuer", peer.base()},
                {"authorization_endpoint", peer.base() + "/auth"},
                {"token_endpoint", peer.base() + "/token"},
                {"jwks_uri", peer.base() + "/jwks"}};
    if (end_session) doc["end_session_endpoint"] = peer.base() + "/session/end";
    peer.set("/.well-known/openid-configuration", {200, doc.dump(), ""});
    // The third field is raw header text, so the line brings its own CRLF.
    peer.set("/jwks", {200, test::jwks_of({&key()}), "Cache-Control: " + jwks_cache_control + "\r\n"});
  }
  // An empty issuer stands for the peer's own address. The three empty optionals are the parts
  // that a build fills in.
  OIDCClient client(std::string issuer = {}) const {
    return OIDCClient{issuer.empty() ? peer.base() : issuer, "https://t/login/callback", "web", "secret",
                      std::nullopt, std::nullopt, std::nullopt};
  }
  int discoveries() { return peer.requests("/.well-known/openid-configuration"); }
  test::HttpPeer peer;
};

TEST(OidcClient, BuildTakesEndpointsAndExpiryFromTheProvider) {
  Provider p("public, max-age=3600");
  OIDCClient c = p.client();
  // Read before the build, so that expiry >= before + 3600 s holds however long the build takes.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(build_oidc_client(c));
  EXPECT_EQ(c.end_session_endpoint, p.peer.base() + "/session/end");
  ASSERT_TRUE(c.expires_at);
  EXPECT_GE(*c.expires_at, before + 3600s);
  EXPECT_EQ(p.peer.requests("/jwks"), 2) << "the key set, then its headers for the expiry";
  EXPECT_TRUE(check_client_expiry(c));

  // An issuer that differs by a trailing slash is another provider: the build fails, and clears.
  test::LogCapture log;
  OIDCClient other = p.client(p.peer.base() + "/");
  // Planted so that the check for an empty endpoint proves clearing; a field that was never set
  // would pass it anyway.
  other.end_session_endpoint = "stale";
  EXPECT_FALSE(build_oidc_client(other));
  EXPECT_FALSE(other.client || other.end_session_endpoint || other.expires_at);
  EXPECT_EQ(log.count_containing("DEBUG tovek::http::oidc: Failed to get provider metadata: "), 1u);
}

TEST(OidcClient, MissingEndSessionAndUnusableExpiryStillBuild) {
  Provider p("no-cache", false);
  test::LogCapture log;
  OIDCClient c = p.client();
  ASSERT_TRUE(build_oidc_client(c));
  EXPECT_FALSE(c.end_session_endpoint);
  // "no-cache" names no lifetime, so the client is kept without an expiry instead of being
  // refused.
  EXPECT_FALSE(c.expires_at);
  EXPECT_TRUE(log.has("DEBUG tovek::http::oidc: Failed to get end_session_endpoint from provider metadata."));
  EXPECT_TRUE(log.has("WARN tovek::http::oidc: Failed to get expires_at from Cache-Control header, non-expiring OIDC client."));
  EXPECT_TRUE(log.has("DEBUG tovek::http::oidc: OIDC client built. Expires at: None"));

  // The expiry comes from the second answer whatever its status.
  p.peer.set("/jwks", std::vector<test::HttpPeer::Answer>{{200, test::jwks_of({&key()}), ""},
                                                          {404, "", "Cache-Control: max-age=60\r\n"}});
  OIDCClient again = p.client();
  ASSERT_TRUE(build_oidc_client(again));
  ASSERT_TRUE(again.expires_at);
  // The clock is read after the build, which makes this an upper bound. The first answer has no
  // Cache-Control at all, so an expiry within 60 s can only stem from the 404.
  EXPECT_LE(*again.expires_at, std::chrono::system_clock::now() + 60s);
}

// "ok", or the error of get_or_refresh_client.
web::Task<std::string> refreshed(OIDCClientLock& lock) {
  // The coroutine holds the lock by reference across its suspension, so the lock must outlive the
  // task. The callers see to that by blocking in run().
  auto copy = co_await get_or_refresh_client(lock);
  co_return copy ? std::string("ok") : copy.error().message();
}

class OidcClientOnRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = rt::Runtime::build({}, 2);
    ASSERT_TRUE(built);
    runtime = std::move(*built);
  }
  void TearDown() override { runtime->shutdown(5s); }
  template <class T>
  T run(web::Task<T> task) {
    // Holds the calling thread until the task has finished, so in the test below each std::thread
    // stands for one waiting caller.
    return rt::block_on(*runtime, std::move(task));
  }
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(OidcClientOnRuntime, ManyCallersOfAStaleClientCauseOneRebuild) {
  Provider p;
  // The client was never built, so it counts as stale and the callers all arrive with a rebuild
  // due.
  OIDCClientLock lock(p.client());
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i)
    callers.emplace_back([&] {
      if (run(refreshed(lock)) == "ok") ++ok;
    });
  // Join before reading the counts, and before lock and ok, which the threads use by reference, go
  // out of scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(p.discoveries(), 1);

  // An expired client is rebuilt by the next caller.
  lock.lock_write_blocking()->expires_at = std::chrono::system_clock::now() - 1s;
  EXPECT_EQ(run(refreshed(lock)), "ok");
  EXPECT_EQ(p.discoveries(), 2);
}

TEST_F(OidcClientOnRuntime, ProviderDownThenBackIsTriedAgainEachTime) {
  auto p = std::make_unique<Provider>();
  OIDCClient c = p->client();
  p.reset();  // the provider goes away before the first build
  OIDCClientLock lock(std::move(c));
  EXPECT_EQ(run(refreshed(lock)), "Failed to refresh OIDC client.");
  Provider back;
  // The second provider has an address of its own, so the stored issuer must follow it. The
  // earlier failure is not remembered: the same lock succeeds on its next call.
  lock.lock_write_blocking()->issuer_url = back.peer.base();
  EXPECT_EQ(run(refreshed(lock)), "ok");
}

TEST(HttpClient, APeerThatNeverAnswersEndsInTheTotalTimeOut) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the real
  // port back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(fd, 4);  // connections are accepted by the kernel and never answered
  auto http = HttpClient::build({std::chrono::milliseconds(500), std::chrono::milliseconds(700), 1024});
  ASSERT_TRUE(http);
  const auto start = std::chrono::steady_clock::now();
  auto r = http->get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  EXPECT_FALSE(r);
  // Both configured time limits are below one second. The 5 s leave room for a slow machine and
  // still catch a request that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(fd);
}

// The separator depends on the URL: "?" when it has no query, "&" after an existing one, nothing
// after a bare "?". Pairs go in front of a fragment, so "k#f" becomes "k&a=1#f", and an empty list
// adds no stray "?".
TEST(HttpClient, QueryPairsJoinTheUrlsOwnQuery) {
  EXPECT_EQ(with_query_pairs("https://idp/end", {{"client_id", "a b"}, {"x", "&"}}), "https://idp/end?client_id=a%20b&x=%26");
  EXPECT_EQ(with_query_pairs("https://idp/end?k=v", {{"a", "1"}}), "https://idp/end?k=v&a=1");
  EXPECT_EQ(with_query_pairs("https://idp/end?", {{"a", "1"}}), "https://idp/end?a=1");
  EXPECT_EQ(with_query_pairs("https://idp/end?k#f", {{"a", "1"}}), "https://idp/end?k&a=1#f");
  EXPECT_EQ(with_query_pairs("https://idp/end", {}), "https://idp/end");
}

TEST(HttpClient, HttpsOrLoopbackIsDecidedOnTheHost) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://idp.example/", true},          {"HTTPS://idp.example/", true},
      {"http://127.0.0.1:8080/x", true},       {"http://127.9.8.7/", true},
      {"http://localhost/", true},             {"http://LocalHost:80/", true},
      {"http://[::1]/", true},                 {"http://idp.example/", false},
      {"http://127.example/", false},          {"http://localhost.evil.example/", false},
      // A name that begins with a loopback address is still a name.
      {"http://127.0.0.1.evil.com/", false},   {"http://127.0.0.1.evil.com:80/x", false},
      {"http://u@127.0.0.1.evil.com/", false}, {"http://127.0.0.1:5:6/", false},
      {"http://[::2]/", false},                {"http://128.0.0.1/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_https_or_loopback(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace tovek::http::oidc
