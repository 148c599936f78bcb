// The form login, the user configuration, logout and the error pages of a running task, talked to
// with curl over loopback against a directory filled with jurixadm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/process.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  std::string header(const std::string& name) const {
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return "<none>";
    return m[1];
  }
  // The value of the "session" cookie this answer sets, "" when it deletes it, "<none>" without one.
  std::string session_cookie() const {
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("\r\nSet-Cookie: session=([^;\r]*)"))) return "<none>";
    return m[1];
  }
};

class Login : public ::testing::Test {
 protected:
  DataDir data;
  TempDir tmp;
  uint16_t https = free_port();
  uint16_t http = free_port();
  std::unique_ptr<Process> task;

  void SetUp() override {
    for (std::vector<std::string> args : {
             std::vector<std::string>{"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Mail1/O=Example"},
             std::vector<std::string>{"person", "add", "CN=Pat Twin/O=A", "--mail-server", "CN=Mail1/O=Example"},
             std::vector<std::string>{"person", "add", "CN=Pat Twin/O=B", "--mail-server", "CN=Mail1/O=Example"},
         }) {
      auto r = data.jurixadm(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  void start(const std::string& extra = "") {
    data.write("tovek-config.yml", "host: \"127.0.0.1\"\nport: " + std::to_string(https) +
                                       "\nhttpPort: " + std::to_string(http) + "\n" + extra);
    // A temporary directory of the test's own, so that no other task's start-up clears its
    // deploy databases.
    auto env = data.env();
    env["TMPDIR"] = tmp.path().string();
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, env);
    ASSERT_TRUE(comes_up(*task, [&] { return get(true, "/").status == 302 && get(false, "/").status == 302; }))
        << data.console();
  }
  void TearDown() override {
    if (task && task->running()) {
      data.jurixadm({"stop", "tovek"});
      EXPECT_EQ(task->wait(10s), 0);
    }
  }
  std::string base(bool tls) const {
    return tls ? "https://127.0.0.1:" + std::to_string(https) : "http://127.0.0.1:" + std::to_string(http);
  }
  Answer request(std::vector<std::string> args, bool tls, const std::string& path) const {
    TempDir out;
    args.insert(args.begin(), {"-sk", "--max-time", "10", "-D", (out.path() / "head").string(), "-o",
                               (out.path() / "body").string()});
    args.push_back(base(tls) + path);
    auto r = run("/usr/bin/curl", args, {});
    Answer a;
    a.head = "\r\n" + read_file(out.path() / "head");
    a.body = read_file(out.path() / "body");
    std::smatch m;
    if (std::regex_search(a.head, m, std::regex("HTTP/1.1 (\\d{3})"))) a.status = std::stoi(m[1]);
    return a;
  }
  // Runs jurixadm and answers its output without the final line break.
  std::string adm(const std::vector<std::string>& args) const {
    auto r = data.jurixadm(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  Answer get(bool tls, const std::string& path, std::vector<std::string> headers = {}) const {
    std::vector<std::string> args;
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    return request(args, tls, path);
  }
  Answer post_login(bool tls, const std::string& form, std::vector<std::string> headers = {}) const {
    std::vector<std::string> args{"--data-raw", form};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    return request(args, tls, "/login");
  }
};

TEST_F(Login, FormLoginUserConfigAndLogout) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A client without a session learns how to log in and where it is.
  auto unauth = get(true, "/tovek/userConfig.json");
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.header("X-Tovek-SAML-Enabled"), "false");
  EXPECT_EQ(unauth.header("X-Tovek-OIDC-Enabled"), "false");
  EXPECT_EQ(unauth.header("X-Pelmar-Server-Name"), "Server1/Example");
  auto mobile = get(true, "/tovek/userConfig.json", {"Cookie: X-TOVEK-CLIENT=mobile"});
  EXPECT_EQ(mobile.status, 302);
  EXPECT_EQ(mobile.header("Location"), "/login?return_url=%2Ftovek%2FuserConfig.json");

  auto page = get(true, "/login?return_url=%2Ftovek%2F%23%2Fmail", {"Accept-Language: de"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Zorvik Tovek-Anmeldung</title>"), std::string::npos) << page.body;

  auto unknown = post_login(true, "URL=%2F&USERID=nobody&return_url=");
  EXPECT_EQ(unknown.status, 302);
  EXPECT_EQ(unknown.header("Location"), "/login");
  EXPECT_EQ(unknown.session_cookie(), "<none>");
  auto twins = post_login(true, "URL=%2F&USERID=Pat+Twin&return_url=");
  EXPECT_EQ(twins.session_cookie(), "<none>");
  // A name with an organisation must be a person's full name: sharing the common name is not enough.
  auto other_org = post_login(true, "URL=%2F&USERID=CN%3DJane+Doe%2FO%3DOther&return_url=");
  EXPECT_EQ(other_org.session_cookie(), "<none>");

  auto login = post_login(true, "URL=%2F&USERID=Jane+Doe&return_url=%2Ftovek%2F%23%2Fmail");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.header("Location"), "/login");
  const std::string cookie = "Cookie: session=" + login.session_cookie();
  ASSERT_NE(login.session_cookie(), "<none>") << login.head;
  EXPECT_NE(login.header("Set-Cookie").find("; Path=/; Secure; HttpOnly; SameSite=None"), std::string::npos);

  auto onward = get(true, "/login", {cookie});
  EXPECT_EQ(onward.status, 302);
  EXPECT_EQ(onward.header("Location"), "/tovek/#/mail");
  EXPECT_EQ(onward.header("Set-Cookie"), "<none>");
  EXPECT_EQ(get(true, "/login", {cookie}).header("Location"), "/tovek/");

  auto config = get(true, "/tovek/userConfig.json", {cookie});
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("Content-Type"), "application/json");
  EXPECT_EQ(config.body, R"({"userCN":"Jane Doe/Example","homeServerCN":"Mail1/Example"})");

  EXPECT_EQ(data.jurixadm({"tell", "tovek", "cache", "show", "session"}).status, 0);
  EXPECT_TRUE(eventually([&] { return data.console().find("  size: 1") != std::string::npos; })) << data.console();

  // A second login from a browser that has a session is sent back without reading the form.
  EXPECT_EQ(post_login(true, "URL=%2F&USERID=Jane+Doe&return_url=", {cookie}).session_cookie(), "<none>");

  auto logout = get(true, "/QX_Logout", {cookie});
  EXPECT_EQ(logout.status, 302);
  EXPECT_EQ(logout.header("Location"), "/tovek/");
  EXPECT_EQ(logout.session_cookie(), "");
  EXPECT_NE(logout.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(get(true, "/tovek/userConfig.json", {cookie}).status, 401);  // the stored session is gone

  // A full name tells the two persons of one common name apart.
  auto twin = post_login(true, "URL=%2F&USERID=Pat+Twin%2FB&return_url=");
  ASSERT_NE(twin.session_cookie(), "<none>") << twin.head;
  EXPECT_NE(get(true, "/tovek/userConfig.json", {"Cookie: session=" + twin.session_cookie()}).body.find("Pat Twin/B"),
            std::string::npos);
}

// Each listener makes its own cookie key when none is configured: a cookie of one is no session on
// the other. The form login is posted to either (a POST is never sent to HTTPS); the GET routes of
// the login are redirected to HTTPS on the plain-HTTP listener.
TEST_F(Login, BothListenersAndTheirKeys) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto over_http = post_login(false, "URL=%2F&USERID=Jane+Doe&return_url=");
  ASSERT_NE(over_http.session_cookie(), "<none>") << over_http.head;
  const std::string cookie = "Cookie: session=" + over_http.session_cookie();
  EXPECT_EQ(get(true, "/tovek/userConfig.json", {cookie}).status, 401);
  auto redirected = get(false, "/login", {cookie});
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.header("Location"), "https://127.0.0.1:" + std::to_string(https) + "/login");
  EXPECT_EQ(get(false, "/tovek/userConfig.json").status, 302);
}

TEST_F(Login, ConfiguredUsersAndOidcHeader) {
  start("session:\n  secret: \"a shared secret of more than thirty-two bytes\"\noidc:\nusers:\n  jdoe:\n    personAbbr: "
        "\"Jane Q. Doe/Example\"\n    mailServerAbbr: \"Mail9/Example\"\n");
  EXPECT_EQ(get(true, "/tovek/userConfig.json").header("X-Tovek-OIDC-Enabled"), "true");
  auto login = post_login(false, "URL=%2F&USERID=jdoe&return_url=");
  ASSERT_NE(login.session_cookie(), "<none>");
  // With a configured key both listeners open each other's cookies.
  auto config = get(true, "/tovek/userConfig.json", {"Cookie: session=" + login.session_cookie()});
  EXPECT_EQ(config.body, R"({"userCN":"Jane Q. Doe/Example","homeServerCN":"Mail9/Example"})");
}

TEST_F(Login, ErrorPagesInTheRequestsLanguage) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* language;
    const char* lang;
    const char* title;
  } cases[] = {{"de", "de", "Nicht gefunden"}, {"zh-TW", "zh-TW", "找不到"}, {"xx-YY", "xx-YY", "Not Found"}};
  for (const auto& c : cases) {
    for (bool tls : {true, false}) {
      auto res = get(tls, "/nowhere/notfound", {std::string("Accept-Language: ") + c.language});
      EXPECT_EQ(res.status, 404) << c.language;
      EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(res.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << res.body;
      EXPECT_NE(res.body.find(std::string("<html lang=") + c.lang + ">"), std::string::npos) << res.body;
    }
  }
}

// A token that another server of the LTPA domain issued signs the browser in on its first request.
TEST_F(Login, LtpaTokenStartsASessionOnItsOwnAnswer) {
  adm({"ltpa", "add", "--servers", "CN=Server1/O=Example", "--domain", ".example.com"});
  ASSERT_NO_FATAL_FAILURE(start());
  auto token = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"ltpa", "token", "--domain", ".example.com", "--user", "CN=Jane Doe/O=Example"};
    args.insert(args.end(), extra.begin(), extra.end());
    return "Cookie: LtpaToken2=" + adm(args);
  };
  const std::string host = "Host: mail.example.com";
  auto first = get(true, "/tovek/userConfig.json", {host, token({})});
  EXPECT_EQ(first.status, 200) << first.head << data.console();
  EXPECT_NE(first.body.find("\"Jane Doe/Example\""), std::string::npos) << first.body;
  ASSERT_NE(first.session_cookie(), "<none>") << first.head;
  auto next = get(true, "/tovek/userConfig.json", {host, "Cookie: session=" + first.session_cookie()});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.session_cookie(), "<none>") << "the session goes on under its cookie";

  EXPECT_EQ(get(true, "/tovek/userConfig.json", {host, token({"--expires", "-60"})}).status, 401);
  EXPECT_EQ(get(true, "/tovek/userConfig.json", {"Host: mail.other.org", token({})}).status, 401)
      << "a host outside the token's domain";
}

// Two users of one organisation download the same database, built once, that the platform reads.
TEST_F(Login, DeployDatabaseIsBuiltOncePerOrganisation) {
  adm({"certifier", "add", "--org", "Example"});
  adm({"person", "add", "CN=Sam Roe/O=Example", "--mail-server", "CN=Mail1/O=Example"});
  ASSERT_NO_FATAL_FAILURE(start());
  auto download = [&](const std::string& user, const std::filesystem::path& to) {
    auto login = post_login(true, "URL=%2F&USERID=" + user + "&return_url=");
    EXPECT_NE(login.session_cookie(), "<none>") << user;
    auto a = request({"-H", "Cookie: session=" + login.session_cookie()}, true, "/tovek/config/deploy.jdb");
    EXPECT_EQ(a.status, 200) << a.head << data.console();
    TempDir::write_to(to, a.body);
    return a;
  };
  TempDir out;
  const auto file = tmp.path() / ("tovek-deploy-" + std::to_string(::geteuid())) / "deploy_Example.jdb";
  auto jane = download("Jane+Doe", out / "jane.jdb");
  const auto built = std::filesystem::last_write_time(file);
  auto sam = download("Sam+Roe", out / "sam.jdb");
  EXPECT_EQ(jane.header("Content-Length"), std::to_string(jane.body.size()));
  EXPECT_EQ(jane.body, sam.body) << "byte for byte the same file";
  EXPECT_EQ(std::filesystem::last_write_time(file), built) << "not built again";
  const std::string dump = adm({"db", "dump", (out / "sam.jdb").string()});
  EXPECT_NE(dump.find("title \"Deploy DB\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("FullName: text \"O=Example\""), std::string::npos);

  // Without a session the request goes on to the client files.
  EXPECT_EQ(get(true, "/tovek/config/deploy.jdb").status, 404);
}

}  // namespace
}  // namespace tovek::test
