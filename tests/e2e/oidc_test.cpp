// OpenID Connect against a real provider: npm oidc-provider (tests/peers/oidc, installed by
// scripts/peers.sh) over HTTPS on a test CA's certificate, which the task trusts through OpenSSL's
// SSL_CERT_FILE and the provider through NODE_EXTRA_CA_CERTS (the task's listener serves a
// certificate of the same CA). Every login completes at the provider as the subject "jane", whom
// the configuration's `users` maps to a person.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "support/test_keys.hpp"
#include "support/web_agent.hpp"

namespace tovek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_node() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

class Oidc : public ::testing::Test {
 protected:
  void SetUp() override {
    node = find_node();
    if (!node) GTEST_SKIP() << "node is not installed (bash scripts/setup.sh installs it); skipped";
    ASSERT_TRUE(fs::exists(fs::path(TOVEK_OIDC_PEER) / "node_modules" / "oidc-provider"))
        << "the provider's npm packages are missing: run bash scripts/setup.sh";
    https = free_port();
    http = free_port();
    provider_port = free_port();
    base = "https://localhost:" + std::to_string(https);
    issuer = "https://localhost:" + std::to_string(provider_port);
  }

  void start_provider(std::map<std::string, std::string> extra = {}) {
    // The key that signs first, and the one a rotation brings in.
    const std::string signing_keys =
        make_rsa_key(data.path(), "oidc-signing-1").key.string() + ":" + make_rsa_key(data.path(), "oidc-signing-2").key.string();
    std::map<std::string, std::string> env = {
        {"OIDC_PEER_PORT", std::to_string(provider_port)},
        {"OIDC_PEER_CERT", ca.cert().string()},
        {"OIDC_PEER_KEY", ca.key().string()},
        {"OIDC_PEER_SIGNING_KEYS", signing_keys},
        {"OIDC_PEER_CLIENT_ID", "tovek"},
        {"OIDC_PEER_CLIENT_SECRET", "s3cret"},
        {"OIDC_PEER_REDIRECT_URI", base + "/login/callback"},
        {"OIDC_PEER_POST_LOGOUT_URI", base + "/logout/callback"},
        // The address the task listens on (node could resolve localhost to ::1 first).
        {"OIDC_PEER_BACKCHANNEL_URI", "https://127.0.0.1:" + std::to_string(https) + "/logout/callback"},
        {"OIDC_PEER_SUBJECT", "jane"},
        {"NODE_EXTRA_CA_CERTS", ca.ca().string()},
    };
    for (auto& [k, v] : extra) env[k] = v;
    provider = std::make_unique<Process>(*node, std::vector<std::string>{fs::path(TOVEK_OIDC_PEER) / "provider.mjs"}, env);
    ASSERT_TRUE(prints(*provider, "listening"));
  }

  // `extra`: more top-level settings.
  void start_task(const std::string& extra = "") {
    data.write("tovek-config.yml", extra +
               "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " + std::to_string(http) +
                   "\ncert: \"" + ca.cert().string() + "\"\nkey: \"" + ca.key().string() +
                   "\"\nDEBUG: \"info,tovek::http::oidc=debug\"\n"
                   "users:\n  jane:\n    personAbbr: \"Jane Doe/Example\"\n    mailServerAbbr: \"Mail1/Example\"\n"
                   "oidc:\n  issuer: \"" + issuer + "\"\n  client:\n    client_id: tovek\n    client_secret: s3cret\n"
                   "    redirect_uris: [\"" + base + "/login/callback\", \"" + base + "/logout/callback\"]\n"
                   "  federated_login:\n    vault_scope: vault\n    vault_aud: \"https://vault.example\"\n"
                   "  backchannel_logout:\n    enabled: true\n");
    auto env = data.env();
    env["SSL_CERT_FILE"] = ca.ca().string();
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, env);
    WebAgent probe(ca.ca().string());
    ASSERT_TRUE(comes_up(*task, [&] { return probe.get(base + "/tovek/ext-id").status != 0; })) << data.console();
  }

  void TearDown() override {
    if (task) {
      data.jurixadm({"stop", "tovek"});
      task->wait(10s);
    }
  }

  // From GET /login through the provider's redirects: the callback URL the provider sends back.
  std::string provider_round(WebAgent& agent, std::string* authorization_url = nullptr) {
    auto start = agent.get(base + "/login");
    EXPECT_EQ(start.status, 302) << data.console();
    std::string url = start.location();
    if (authorization_url) *authorization_url = url;
    for (int i = 0; i < 8 && url.rfind(issuer, 0) == 0; ++i) url = resolve(issuer, agent.get(url).location());
    EXPECT_EQ(url.rfind(base + "/login/callback?", 0), 0u) << url;
    return url;
  }
  // The same, then the callback's answer.
  WebAnswer login(WebAgent& agent, std::string* authorization_url = nullptr) {
    return agent.get(provider_round(agent, authorization_url));
  }

  // A whole login: the callback, then "/login" sends the browser to the return URL.
  void login_to_client(WebAgent& agent) {
    auto callback = login(agent);
    ASSERT_EQ(callback.status, 302) << callback.body << data.console();
    EXPECT_EQ(callback.location(), "/login");
    auto back = agent.get(base + "/login");
    EXPECT_EQ(back.status, 302);
    EXPECT_EQ(back.location(), "/tovek/?auth=true");
  }

  std::string user_config(WebAgent& agent) {
    auto answer = agent.get(base + "/tovek/userConfig.json");
    return answer.status == 200 ? answer.body : "status " + std::to_string(answer.status);
  }

  size_t console_count(const std::string& part) {
    const std::string all = data.console();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

  nlohmann::json counts() {
    return nlohmann::json::parse(WebAgent(ca.ca().string()).get(issuer + "/test/counts").body);
  }

  TestCa ca;
  DataDir data;
  std::optional<std::string> node;
  uint16_t https = 0, http = 0, provider_port = 0;
  std::string base, issuer;
  std::unique_ptr<Process> provider, task;
};

TEST_F(Oidc, LoginThroughTheProviderIntoAUserConfiguration) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent browser(ca.ca().string());
  EXPECT_NE(user_config(browser).find("status 401"), std::string::npos);
  std::string authorization;
  auto callback = login(browser, &authorization);
  EXPECT_EQ(authorization.rfind(issuer + "/auth?", 0), 0u) << authorization;
  EXPECT_EQ(query_param(authorization, "code_challenge_method"), "S256");
  EXPECT_EQ(query_param(authorization, "code_challenge").value_or("").size(), 43u);
  EXPECT_EQ(query_param(authorization, "state").value_or("").size(), 22u);
  EXPECT_EQ(query_param(authorization, "nonce").value_or("").size(), 22u);
  EXPECT_EQ(query_param(authorization, "scope"), "openid vault");
  EXPECT_EQ(query_param(authorization, "resource"), "https://vault.example");
  ASSERT_EQ(callback.status, 302) << data.console();
  EXPECT_EQ(callback.location(), "/login");
  EXPECT_EQ(browser.get(base + "/login").location(), "/tovek/?auth=true");
  const std::string config = user_config(browser);
  EXPECT_NE(config.find("Jane Doe/Example"), std::string::npos) << config;
}

TEST_F(Oidc, ATamperedStateOrAReplayedCallbackGetsTheUnauthorizedPage) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent browser(ca.ca().string());
  std::string callback = provider_round(browser);
  const std::string state = query_param(callback, "state").value_or("");
  ASSERT_FALSE(state.empty()) << callback;
  std::string tampered = callback;
  tampered.replace(tampered.find("state=") + 6, 1, state[0] == 'A' ? "B" : "A");
  EXPECT_EQ(browser.get(tampered).status, 401);
  EXPECT_EQ(console_count("Failed to verify CSRF token"), 1u);
  EXPECT_EQ(user_config(browser), "status 401") << "no session";

  // A completed login's callback, sent again with the login's cookie, finds no pending login.
  WebAgent second(ca.ca().string());
  callback = provider_round(second);
  WebAgent replayer(ca.ca().string());
  replayer.copy_cookies(second);
  ASSERT_EQ(second.get(callback).status, 302);
  EXPECT_NE(user_config(second).find("Jane Doe/Example"), std::string::npos);
  EXPECT_EQ(replayer.get(callback).status, 401);
  EXPECT_EQ(console_count("Cannot find session data by id."), 1u);
  EXPECT_EQ(user_config(replayer), "status 401");
}

// A subject with an organisation must be a person's full name in the directory: another
// organisation's person of that common name is not logged in.
TEST_F(Oidc, AHierarchicalSubjectMustBeThePersonsFullName) {
  ASSERT_EQ(data.jurixadm({"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Mail1/O=Example"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(start_provider({{"OIDC_PEER_SUBJECT", "CN=Jane Doe/O=Other"}}));
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent other(ca.ca().string());
  EXPECT_EQ(login(other).status, 401) << data.console();
  EXPECT_EQ(console_count("Name lookup failed."), 1u) << data.console();
  EXPECT_EQ(user_config(other), "status 401");

  ASSERT_EQ(WebAgent(ca.ca().string()).post(issuer + "/test/subject?sub=jane%20doe%2Fexample", "").status, 200);
  WebAgent jane(ca.ca().string());
  login_to_client(jane);
  EXPECT_NE(user_config(jane).find("Jane Doe/Example"), std::string::npos) << data.console();
}

TEST_F(Oidc, ARotatedKeyRebuildsTheClientOnceAndTheLoginSucceeds) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent first(ca.ca().string());
  login_to_client(first);
  const size_t built = console_count("OIDC client built.");
  ASSERT_EQ(WebAgent(ca.ca().string()).post(issuer + "/test/rotate", "").status, 200);
  WebAgent second(ca.ca().string());
  login_to_client(second);
  EXPECT_NE(user_config(second).find("Jane Doe/Example"), std::string::npos);
  EXPECT_EQ(console_count("NoMatchingKey, refreshing OIDC client."), 1u) << data.console();
  EXPECT_EQ(console_count("OIDC client built."), built + 1);
}

TEST_F(Oidc, AccessTokenIsHandedOutOnceThenRenewedOnceForConcurrentRequests) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent browser(ca.ca().string());
  login_to_client(browser);
  auto first = browser.get(base + "/accessToken");
  ASSERT_EQ(first.status, 200) << data.console();
  EXPECT_EQ(first.headers["cache-control"], "no-store");
  EXPECT_EQ(counts()["refresh_token"], 0);
  const auto token = nlohmann::json::parse(first.body);

  // The token was handed out: the next requests renew it, once, and both get the new token. The
  // provider answers late, so that the second request comes while the first one renews.
  ASSERT_EQ(WebAgent(ca.ca().string()).post(issuer + "/test/token-delay?ms=700", "").status, 200);
  WebAgent other(ca.ca().string());
  other.copy_cookies(browser);
  auto a = std::async(std::launch::async, [&] { return browser.get(base + "/accessToken"); });
  auto b = std::async(std::launch::async, [&] { return other.get(base + "/accessToken"); });
  const WebAnswer one = a.get(), two = b.get();
  ASSERT_EQ(one.status, 200) << one.body << data.console();
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(counts()["refresh_token"], 1);
  // Both answers are the renewal's record as it came, with its lifetime: not the stored one,
  // which is marked as handed out (a lifetime of zero) by then.
  const auto renewed = nlohmann::json::parse(one.body);
  EXPECT_NE(renewed["accessToken"], token["accessToken"]);
  EXPECT_EQ(nlohmann::json::parse(two.body), renewed);
  EXPECT_EQ(renewed["expires_in"]["secs"], token["expires_in"]["secs"]);
  EXPECT_NE(user_config(browser).find("Jane Doe/Example"), std::string::npos);
}

TEST_F(Oidc, LogoutGoesThroughTheProvidersEndSessionAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent browser(ca.ca().string());
  login_to_client(browser);
  auto out = browser.get(base + "/QX_Logout");
  ASSERT_EQ(out.status, 302);
  const std::string end = out.location();
  EXPECT_EQ(end.rfind(issuer + "/session/end?", 0), 0u) << end;
  EXPECT_EQ(query_param(end, "client_id"), "tovek");
  EXPECT_EQ(query_param(end, "post_logout_redirect_uri"), base + "/logout/callback");
  EXPECT_EQ(user_config(browser), "status 401");

  // The provider asks whether to sign out; the confirmed form sends the browser back here.
  auto page = browser.get(end);
  ASSERT_EQ(page.status, 200) << page.body;
  std::smatch xsrf;
  ASSERT_TRUE(std::regex_search(page.body, xsrf, std::regex(R"(name="xsrf" value="([^"]+)\")"))) << page.body;
  auto confirmed = browser.post(issuer + "/session/end/confirm", "xsrf=" + xsrf[1].str() + "&logout=yes");
  ASSERT_EQ(confirmed.location().rfind(base + "/logout/callback", 0), 0u) << confirmed.status << confirmed.body;
  auto back = browser.get(confirmed.location());
  EXPECT_EQ(back.status, 307);
  EXPECT_EQ(back.location(), "/");
}

TEST_F(Oidc, BackChannelLogoutEndsTheSessionsOfEveryBrowserOfTheProviderSession) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent one(ca.ca().string());
  login_to_client(one);
  // A second browser with the first one's provider session, so one provider sid has two sessions.
  WebAgent two(ca.ca().string());
  two.copy_cookies(one, {"session", "oidc_session_id"});
  login_to_client(two);
  ASSERT_NE(user_config(one).find("Jane Doe/Example"), std::string::npos);
  ASSERT_NE(user_config(two).find("Jane Doe/Example"), std::string::npos);
  auto sent = WebAgent(ca.ca().string()).post(issuer + "/test/backchannel?sub=jane", "");
  ASSERT_EQ(sent.status, 200) << sent.body << provider->out();
  EXPECT_EQ(user_config(one), "status 401");
  EXPECT_EQ(user_config(two), "status 401");
}

TEST_F(Oidc, ForgedReplayedOrExpiredLogoutTokensAreRefusedAndNoSessionIsLost) {
  ASSERT_NO_FATAL_FAILURE(start_provider());
  ASSERT_NO_FATAL_FAILURE(start_task());
  WebAgent browser(ca.ca().string());
  login_to_client(browser);
  const std::string sid = nlohmann::json::parse(WebAgent(ca.ca().string()).get(issuer + "/test/sid").body)["sid"];
  ASSERT_FALSE(sid.empty());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  int serial = 0;
  auto token = [&](const std::string& of_sid, long long iat, long long exp) {
    nlohmann::json claims = {{"iss", issuer}, {"aud", "tovek"}, {"iat", iat}, {"exp", exp}, {"sub", "jane"},
                             {"jti", "jti-" + std::to_string(++serial)}, {"sid", of_sid},
                             {"events", {{"http://schemas.openid.net/event/backchannel-logout", nlohmann::json::object()}}}};
    return WebAgent(ca.ca().string()).post(issuer + "/test/sign", claims.dump()).body;
  };
  WebAgent provider_side(ca.ca().string());
  auto send = [&](const std::string& logout_token) {
    return provider_side.post(base + "/logout/callback", "logout_token=" + logout_token).status;
  };

  const std::string other = token("another-sid", now, now + 120);
  EXPECT_EQ(send(other), 200);
  EXPECT_EQ(send(other), 400) << "replayed";
  std::string forged = token(sid, now, now + 120);
  const auto dot = forged.find('.');
  forged[dot + 5] = forged[dot + 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(send(forged), 400) << "forged";
  EXPECT_EQ(send(token(sid, now - 1200, now - 600)), 400) << "expired";
  EXPECT_EQ(send("not.a.token"), 400);
  EXPECT_NE(user_config(browser).find("Jane Doe/Example"), std::string::npos) << "no session lost";

  // A genuine token with a NUL after it is refused without spending the token: the provider's own
  // delivery still ends the session.
  const std::string genuine = token(sid, now, now + 120);
  EXPECT_EQ(send(genuine + "%00"), 400);
  EXPECT_NE(user_config(browser).find("Jane Doe/Example"), std::string::npos);
  EXPECT_EQ(send(genuine), 200);
  EXPECT_EQ(user_config(browser), "status 401");
}

// The browser test's peer (tests/peers/browser) drives Debian's chromium through the provider's
// own sign-in and consent pages into the sample client, and out again through the provider.
TEST_F(Oidc, RealBrowserLogsInThroughTheProvidersPagesAndOut) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (bash scripts/setup.sh installs it)";
  ASSERT_TRUE(fs::exists(fs::path(TOVEK_BROWSER_PEER_DIR) / "node_modules" / "playwright-core"))
      << "the browser peer's npm packages are missing: run bash scripts/setup.sh";
  start_provider({{"OIDC_PEER_SUBJECT", ""}});  // the provider's own pages ask who signs in
  const auto files = fs::path(TOVEK_BINARY).parent_path() / "tovek-files";
  ASSERT_NO_FATAL_FAILURE(start_task("tovekFiles: \"" + files.string() + "\"\n"));
  // timeout signals the whole process group, so no browser outlives a hung run.
  auto browser = run("/usr/bin/timeout",
                     {"-k", "5", "90", *node, (fs::path(TOVEK_BROWSER_PEER_DIR) / "oidc_login.mjs").string(), chromium,
                      base, issuer, "jane", "Jane Doe/Example"},
                     {}, 100s);
  EXPECT_EQ(browser.status, 0) << browser.out << browser.err << "\n" << data.console();
  for (const char* step : {"step: signed in at the provider", "step: back in the client as Jane Doe/Example",
                           "step: logged out at the provider and asked to sign in again"})
    EXPECT_NE(browser.out.find(step), std::string::npos) << step << "\n" << browser.out;
}

}  // namespace
}  // namespace tovek::test
