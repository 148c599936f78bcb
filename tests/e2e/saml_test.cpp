// SAML login and logout of the running task against a real identity provider (samlify, from
// tests/peers/saml), the browser's part played by curl with a cookie jar: the signed request goes
// to the provider, its signed answer comes back through the platform's validation, the session
// works, and the logout reaches the provider's single logout and comes back.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.hpp"
#include "support/text.hpp"
#include "support/test_keys.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

// An answer as curl gives it with -i: the status code, the header block and the body.
struct SamlAnswer {
  int status = 0;
  std::string headers, body;
  std::string header(const std::string& name) const {
    std::smatch m;
    if (!std::regex_search(headers, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return {};
    return m[1];
  }
};

// A hidden field of the provider's auto-posted form, its character references undone.
std::string form_field(const std::string& html, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return {};
  const std::string v = m[1];
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t end = v.find(';', i);
    if (v.compare(i, 2, "&#") == 0 && end != std::string::npos) {
      out += static_cast<char>(std::stoi(v.substr(i + 2, end - i - 2)));
      i = end;
    } else {
      out += v[i];
    }
  }
  return out;
}

class SamlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing peer fails the test: a skip would let the run report every test passed.
    const auto node = find_in_path("node");
    ASSERT_TRUE(node) << "node is not installed: bash scripts/setup.sh installs it";
    const auto peer = std::filesystem::path(TOVEK_SOURCE_DIR) / "tests/peers/saml";
    for (const char* package : {"samlify", "@authenio/samlify-xmllint-wasm"})
      ASSERT_TRUE(std::filesystem::exists(peer / "node_modules" / package / "package.json"))
          << "the SAML identity provider's npm package " << package << " is missing: run bash scripts/peers.sh";

    const KeyFiles sp = make_rsa_key(data.path(), "sp"), idp = make_rsa_key(data.path(), "idp");
    const std::string idp_base = "http://127.0.0.1:" + std::to_string(idp_port);
    auto added = data.jurixadm({"idp", "add", "--host", "localhost", "--provider-id", provider(), "--sso",
                                idp_base + "/sso", "--slo", idp_base + "/slo", "--company", "Example", "--entity-id",
                                idp_base + "/idp", "--idp-cert", idp.cert.string(), "--sp-key", sp.key.string()});
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_EQ(data.jurixadm({"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Server1/O=Example"}).status,
              0);
    const auto config = data.write(
        "idp.json", "{\"port\": " + std::to_string(idp_port) + ", \"entityId\": \"" + idp_base + "/idp\", \"idpKey\": \"" +
                        idp.key.string() + "\", \"idpCert\": \"" + idp.cert.string() + "\", \"sp\": {\"entityId\": \"" +
                        provider() + "\", \"acs\": \"" + provider() + "/names.jdb?SAMLLogin\", \"slo\": \"" + provider() +
                        "/names.jdb?SAMLLogout\", \"cert\": \"" + sp.cert.string() +
                        "\"}, \"user\": \"Jane Doe\", \"logoutBinding\": \"redirect\"}");
    provider_process = std::make_unique<Process>(*node, std::vector<std::string>{(peer / "idp.mjs").string(),
                                                                                 config.string()},
                                                 std::map<std::string, std::string>{});
    ASSERT_TRUE(prints(*provider_process, "\"listening\""));

    data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) + "\nhttpPort: " +
                                       std::to_string(http) + "\nDEBUG: \"info,tovek::japi::saml=debug\"\n");
    start_task();
  }
  void TearDown() override { stop_task(); }

  // The task, started anew: up once its listener says so again.
  void start_task() {
    auto listening = [&] {
      const std::string log = data.console();
      size_t n = 0;
      for (size_t at = log.find("HTTPS Listening on"); at != std::string::npos; at = log.find("HTTPS Listening on", at + 1))
        ++n;
      return n;
    };
    const size_t before = listening();
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, data.env());
    ASSERT_TRUE(comes_up(*task, [&] { return listening() > before; })) << data.console();
  }
  void stop_task() {
    if (task && task->running()) {
      data.jurixadm({"stop", "tovek"});
      EXPECT_EQ(task->wait(20s), 0) << data.console();
    }
  }

  std::string provider() const { return "https://localhost:" + std::to_string(https); }

  // One request through curl, with the cookie jar unless `with_jar` is false; extra arguments go
  // before the address.
  SamlAnswer request(const std::string& url, std::vector<std::string> extra = {}, bool with_jar = true) const {
    std::vector<std::string> args = {"-sk", "-i", "--max-time", "20"};
    if (with_jar) args.insert(args.end(), {"-c", jar.string(), "-b", jar.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    auto r = run("/usr/bin/curl", args, {}, 30s);
    SamlAnswer a;
    const size_t end = r.out.find("\r\n\r\n");
    a.headers = "\r\n" + r.out.substr(0, end == std::string::npos ? r.out.size() : end + 2);
    a.body = end == std::string::npos ? "" : r.out.substr(end + 4);
    std::smatch m;
    const std::string first = r.out.substr(0, r.out.find("\r\n"));
    if (std::regex_search(first, m, std::regex("^HTTP/1\\.1 (\\d+)"))) a.status = std::stoi(m[1]);
    return a;
  }
  // The provider's answer form posted to where it says, as a browser does.
  SamlAnswer post_form(const SamlAnswer& form) const {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(form.body, m, std::regex("action=\"([^\"]*)\""))) << form.body;
    std::vector<std::string> fields = {"--data-urlencode", "SAMLResponse=" + form_field(form.body, "SAMLResponse")};
    if (auto relay = form_field(form.body, "RelayState"); !relay.empty())
      fields.insert(fields.end(), {"--data-urlencode", "RelayState=" + relay});
    return request(m[1], fields);
  }
  // GET /login on the SAML host, then the provider: its auto-posted form.
  SamlAnswer provider_form(const std::string& login_as = {}) const {
    SamlAnswer to_idp = request(provider() + "/login?return_url=%2Ftovek%2F");
    EXPECT_EQ(to_idp.status, 302) << to_idp.headers << to_idp.body;
    return request(to_idp.header("Location") + (login_as.empty() ? "" : "&login_as=" + login_as));
  }

  DataDir data;
  TempDir cookies;
  std::filesystem::path jar = cookies / "jar";
  uint16_t https = free_port(), http = free_port(), idp_port = free_port();
  std::unique_ptr<Process> provider_process, task;
};

TEST_F(SamlE2E, LoginSessionAndLogoutThroughTheIdentityProvider) {
  // The login goes to the provider with a signed request, which the provider accepts.
  SamlAnswer to_idp = request(provider() + "/login?return_url=%2Ftovek%2F");
  ASSERT_EQ(to_idp.status, 302) << to_idp.headers << to_idp.body;
  const std::string sso = to_idp.header("Location");
  EXPECT_TRUE(std::regex_search(sso, std::regex("^http://127\\.0\\.0\\.1:\\d+/sso\\?SAMLRequest=[^&]+&RelayState=%2Ftovek%2F"
                                                "&SigAlg=[^&]+&Signature=[^&]+$")))
      << sso;
  SamlAnswer form = request(sso);
  ASSERT_EQ(form.status, 200) << form.body << provider_process->out();
  EXPECT_TRUE(contains(provider_process->out(), "\"event\":\"sso\",\"user\":\"Jane Doe\"")) << provider_process->out();

  // Its signed answer passes the platform's checks and starts the session.
  const std::string response = form_field(form.body, "SAMLResponse");
  SamlAnswer login = post_form(form);
  ASSERT_EQ(login.status, 302) << login.body << data.console();
  EXPECT_EQ(login.header("Location"), "/login");
  EXPECT_TRUE(contains(login.header("Set-Cookie"), "session=")) << login.headers;
  SamlAnswer back = request(provider() + "/login");
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.header("Location"), "/tovek/") << "the relay state became the return URL";
  SamlAnswer config = request(provider() + "/tovek/userConfig.json");
  EXPECT_EQ(config.status, 200) << config.body;
  EXPECT_TRUE(contains(config.body, "Jane Doe/Example")) << config.body;

  // The same answer a second time is refused.
  SamlAnswer replay = request(provider() + "/names.jdb?SAMLLogin", {"--data-urlencode", "SAMLResponse=" + response}, false);
  EXPECT_EQ(replay.status, 500);
  EXPECT_TRUE(contains(data.console(), "SAML response refused: The SAML assertion was presented before"));

  // A host without a catalogue entry still gets the form login.
  SamlAnswer plain = request("https://127.0.0.1:" + std::to_string(https) + "/login", {}, false);
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(contains(plain.body, "<form")) << plain.body;

  // Logout: the session ends here and the provider gets a signed logout request for the NameID.
  SamlAnswer logout = request(provider() + "/QX_Logout");
  ASSERT_EQ(logout.status, 302) << logout.body;
  const std::string slo = logout.header("Location");
  EXPECT_TRUE(std::regex_search(slo, std::regex("^http://127\\.0\\.0\\.1:\\d+/slo\\?SAMLRequest=[^&]+&SigAlg=[^&]+"
                                                "&Signature=[^&]+$")))
      << slo;
  EXPECT_TRUE(contains(logout.header("Set-Cookie"), "session=;")) << logout.headers;
  SamlAnswer idp_answer = request(slo);
  ASSERT_EQ(idp_answer.status, 302) << idp_answer.body << provider_process->out();
  EXPECT_TRUE(contains(provider_process->out(), "\"event\":\"slo\",\"nameID\":\"Jane Doe\"")) << provider_process->out();
  const std::string answer_url = idp_answer.header("Location");
  EXPECT_EQ(answer_url.rfind(provider() + "/names.jdb?SAMLLogout&SAMLResponse=", 0), 0u) << answer_url;
  SamlAnswer home = request(answer_url);
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.header("Location"), "/tovek/");
  EXPECT_EQ(request(provider() + "/tovek/userConfig.json").status, 401) << "the session is gone";

  // With a session again, the provider's logout answer is decoded and logged.
  ASSERT_EQ(post_form(provider_form()).status, 302);
  EXPECT_EQ(request(answer_url).status, 302);
  EXPECT_TRUE(eventually([&] { return contains(data.console(), "DEBUG tovek::japi::saml: assertion: "); }))
      << data.console();
  EXPECT_TRUE(contains(data.console(), "<samlp:LogoutResponse")) << data.console();
}

TEST_F(SamlE2E, ACapturedAnswerIsRefusedAfterARestart) {
  SamlAnswer form = provider_form();
  const std::string response = form_field(form.body, "SAMLResponse");
  ASSERT_EQ(post_form(form).status, 302) << data.console();

  stop_task();
  ASSERT_NO_FATAL_FAILURE(start_task());
  SamlAnswer replay = request(provider() + "/names.jdb?SAMLLogin", {"--data-urlencode", "SAMLResponse=" + response}, false);
  EXPECT_EQ(replay.status, 500) << replay.headers;
  EXPECT_TRUE(contains(data.console(), "SAML response refused: The SAML assertion was presented before")) << data.console();
}

TEST_F(SamlE2E, TheProviderHoldsAuthenticationRequestsToTheSchema) {
  // The server's own request passes the schema (the login above depends on it); one with an
  // attribute the schema does not know is refused before its signature is looked at.
  const std::string xml =
      "<samlp:AuthnRequest Unknown=\"1\" ID=\"_r1\" IssueInstant=\"2024-01-01T00:00:00Z\" Version=\"2.0\" "
      "xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"><saml:Issuer "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">" + provider() + "</saml:Issuer></samlp:AuthnRequest>";
  auto encoded = run(*find_in_path("node"),
                     {"-e", "process.stdout.write(encodeURIComponent(require('zlib').deflateRawSync(process.argv[1])"
                            ".toString('base64')))", xml},
                     {}, 30s);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  SamlAnswer refused =
      request("http://127.0.0.1:" + std::to_string(idp_port) + "/sso?SAMLRequest=" + encoded.out, {}, false);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(contains(provider_process->out(), "\"event\":\"refused\",\"path\":\"/sso\",\"error\":\"ERR_INVALID_XML\""))
      << provider_process->out();
}

TEST_F(SamlE2E, OnlyThePersonTheNameIdNamesIsLoggedIn) {
  // A NameID with an organisation must be the person's full name, not only share its common name.
  for (const char* nobody : {"Nobody", "CN%3DJane%20Doe%2FO%3DOther", "Jane%20Doe%2FOther"}) {
    SamlAnswer login = post_form(provider_form(nobody));
    EXPECT_EQ(login.status, 401) << nobody;
    EXPECT_TRUE(login.header("Set-Cookie").empty()) << login.headers;
  }
  EXPECT_TRUE(contains(data.console(), "Name lookup failed.")) << data.console();
  SamlAnswer jane = post_form(provider_form("Jane%20Doe%2FExample"));
  EXPECT_EQ(jane.status, 302) << jane.body << data.console();
  EXPECT_TRUE(contains(jane.header("Set-Cookie"), "session=")) << jane.headers;
}

TEST_F(SamlE2E, FederatedLoginAnswersCarryTheIsolationHeaders) {
  for (const SamlAnswer& a : {request(provider() + "/QX_saml/login/tovekfl", {"--data", "SAMLResponse=abc&RelayState=x"}),
                          request(provider() + "/QX_saml/login/tovekfl?SAMLResponse=abc&SigAlg=a&Signature=b")}) {
    EXPECT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(a.body, "abc");
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
    EXPECT_EQ(a.header("cross-origin-embedder-policy"), "require-corp");
    EXPECT_EQ(a.header("cross-origin-opener-policy"), "same-origin");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace tovek::test
