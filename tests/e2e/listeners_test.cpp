// Both listeners of the task, talked to with real clients (curl, openssl s_client) over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/process.hpp"
#include "support/raw_exchange.hpp"
#include "support/text.hpp"

namespace tovek::test {
namespace {

using namespace std::chrono_literals;

// Runs one task per test with an HTTPS and a plain HTTP port of its own. start() writes the
// configuration and waits for the task, the helpers talk to it through curl and openssl or read
// its console, and TearDown() stops it if the test has not. A test that needs a port taken or a
// special configuration has to arrange that before or through start(), as the file is written just
// before the process starts.
class Listeners : public ::testing::Test {
 protected:
  DataDir data;
  uint16_t https = free_port();
  uint16_t http = free_port();
  std::unique_ptr<Process> task;

  // extra is appended as whole YAML lines after the ports, so it has to bring its own line ends.
  // The ASSERTs leave only this function, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& extra = "", const std::string& host = "127.0.0.1") {
    data.write("tovek-config.yml", "host: \"" + host + "\"\nport: " + std::to_string(https) +
                                       "\nhttpPort: " + std::to_string(http) + "\n" + extra);
    task = std::make_unique<Process>(TOVEK_BINARY, std::vector<std::string>{}, data.env());
    ASSERT_TRUE(comes_up(*task, [&] { return contains(data.console(), "HTTPS Listening on"); })) << data.console();
    // Any HTTP answer will do, as curl without -f exits with 0 even on a 404. The probe uses plain
    // HTTP, the listener that still works when a test has taken the HTTPS port.
    ASSERT_TRUE(comes_up(*task, [&] { return curl({"-o", "/dev/null", base(false) + "/"}).status == 0; }))
        << data.console();
  }
  void TearDown() override {
    // The task is null if start() never got that far, and no longer running if the test stopped it
    // itself.
    if (task && task->running()) {
      data.jurixadm({"stop", "tovek"});
      task->wait(10s);
    }
  }
  std::string base(bool tls) const {
    return tls ? "https://127.0.0.1:" + std::to_string(https) : "http://127.0.0.1:" + std::to_string(http);
  }
  static RunResult curl(std::vector<std::string> args) {
    // -k accepts the self-signed certificate. There is no -L, so a redirect is returned as it is
    // and can be checked.
    args.insert(args.begin(), {"-sk", "--max-time", "10"});
    return run("/usr/bin/curl", args, {});
  }
  // The status line and headers of a GET (body dropped).
  static std::string head(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-o", "/dev/null", "-D", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return curl(args).out;
  }
  static RunResult openssl(const std::vector<std::string>& args) {
    return run("/usr/bin/openssl", args, {}, 15s);
  }
  // The console's lines from a byte offset on, which callers take from data.console().size()
  // before they send a command. A last line without a line end counts too, while a final line end
  // adds no empty line: "a\nb" and "a\nb\n" both give two lines.
  std::vector<std::string> console_lines_after(size_t offset) const {
    std::vector<std::string> lines;
    std::string text = data.console().substr(offset);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      lines.push_back(line.size() >= 21 ? line.substr(21) : line);  // without the timestamp
      start = end + 1;
    }
    return lines;
  }
};

TEST_F(Listeners, RedirectsAcmeAndHeaders) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Added while the task runs, so the answers below also show that a new token needs no restart.
  ASSERT_EQ(data.jurixadm({"acme", "add", "tok-EN_1", "the key authorisation"}).status, 0);

  for (bool tls : {true, false}) {
    auto h = head(base(tls) + "/");
    EXPECT_TRUE(contains(h, "HTTP/1.1 302")) << h;
    EXPECT_TRUE(contains(h, "Location: /tovek/")) << h;
  }
  // Routes with explicit ranks lie behind the catch-all over plain HTTP: redirected, query kept.
  for (std::string path : {"/tovek/userConfig.json", "/login?return_url=%2Ftovek%2F", "/tovek/index.html"}) {
    auto h = head(base(false) + path, {"-H", "Host: web.example:" + std::to_string(http)});
    EXPECT_TRUE(contains(h, "Location: https://web.example:" + std::to_string(https) + path)) << h;
  }
  // The challenge is answered over plain HTTP itself, ahead of the redirect that catches other
  // paths. An unknown token gets a 404 there, not a redirect.
  auto acme = curl({"-D", "-", base(false) + "/.well-known/acme-challenge/tok-EN_1"});
  EXPECT_TRUE(contains(acme.out, "HTTP/1.1 200")) << acme.out;
  EXPECT_TRUE(contains(acme.out, "text/plain; charset=utf-8"));
  EXPECT_TRUE(contains(acme.out, "\r\n\r\nthe key authorisation"));
  EXPECT_TRUE(contains(head(base(false) + "/.well-known/acme-challenge/other"), "HTTP/1.1 404"));

  // The configured headers are on every answer: a redirect, a file and an error.
  for (std::string url : {base(true) + "/", base(true) + "/static/style.css", base(true) + "/nowhere/notfound"}) {
    auto h = head(url);
    for (std::string header : {"content-security-policy: default-src 'self'", "referrer-policy: strict-origin-when-cross-origin",
                               "x-xss-protection: 1; mode=block", "Strict-Transport-Security: max-age=7776000; includeSubDomains"})
      EXPECT_TRUE(contains(h, header)) << url << "\n" << h;
  }
}

// Counts the status lines in everything a connection sent back. A count of two means that the
// bytes behind a refused request were run as a request of their own.
size_t answers_in(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

TEST_F(Listeners, SmuggledBodiesAndForeignTargetsAreRefusedOnBothListeners) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A complete request, 48 bytes long, for a path that answers 200 on both listeners, so running
  // it by mistake would show as a second answer.
  const std::string behind = "GET /tovek/extid HTTP/1.1\r\nHost: web.example\r\n\r\n";
  const std::string refused[] = {
      // The request behind would run as a second request if the body's end were guessed.
      "POST /x HTTP/1.1\r\nHost: web.example\r\nTransfer-Encoding: xchunked\r\n\r\n" + behind,
      "POST /x HTTP/1.1\r\nHost: web.example\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
          std::to_string(behind.size()) + "\r\n\r\n" + behind,
      // Targets that would put another host into the HTTPS address.
      "GET @evil.example/x HTTP/1.1\r\nHost: web.example\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: web.example\r\n\r\n",
      "GET http:/x HTTP/1.1\r\nHost: web.example\r\n\r\n",
  };
  for (bool tls : {false, true}) {
    const uint16_t port = tls ? https : http;
    for (const auto& request : refused) {
      const std::string got = raw_exchange(port, tls, request);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << tls << " " << request << "\n" << got;
      // The 400 has to be the only answer: the task must drop what follows on the connection
      // instead of parsing on.
      EXPECT_EQ(answers_in(got), 1u) << tls << " " << request << "\n" << got;
      EXPECT_FALSE(contains(got, "Location:")) << got;
    }
    // The listener goes on serving.
    const std::string next = raw_exchange(port, tls, "GET /tovek/extid HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n");
    // This path is served over plain HTTP too, unlike the redirected ones, so both listeners can
    // be held to the same 200.
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << tls << "\n" << next;
  }
  // An absolute-form target names the host of the redirect; the address is made from its parts.
  const std::string redirected = raw_exchange(
      http, false, "GET http://abs.example/tovek/userConfig.json?a=%7B HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n");
  // The target's abs.example wins over the Host header's web.example, the HTTPS port is added, and
  // %7B stays escaped.
  EXPECT_TRUE(contains(redirected, "\r\nLocation: https://abs.example:" + std::to_string(https) +
                                       "/tovek/userConfig.json?a=%7B\r\n"))
      << redirected;
}

TEST_F(Listeners, HostOutsideTheWhitelistIsNotFound) {
  // The one entry includes the port. The probe in start() sends a host that is not listed, which
  // does no harm because an error answer satisfies it as well.
  ASSERT_NO_FATAL_FAILURE(start("allow_hosts:\n  - \"web.example:" + std::to_string(https) + "\"\n"));
  auto allowed = curl({"-D", "-", "-H", "Host: web.example:" + std::to_string(https), base(true) + "/static/login.js"});
  EXPECT_TRUE(contains(allowed.out, "HTTP/1.1 200")) << allowed.out;
  // The same file as above, so the Host header alone makes the difference.
  auto refused = curl({"-D", "-", "-H", "Host: evil.example", base(true) + "/static/login.js"});
  EXPECT_TRUE(contains(refused.out, "HTTP/1.1 404")) << refused.out;
  EXPECT_TRUE(refused.out.ends_with("\r\n\r\nResource not found.")) << refused.out;
}

TEST_F(Listeners, TlsOnlyModernAeadSuitesAndTheSelfSignedCertificate) {
  // The openssl client refuses TLS 1.1 at its default security level all by itself ("legacy sigalg
  // disallowed"), which would pass the refusal below whatever the task does. So the client runs at
  // level 0, and it first has to complete a TLS 1.1 handshake with a server that allows one.
  const std::vector<std::string> tls11{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"};
  {
    // The trial server and its key files live in this block only and are gone before the task is
    // started.
    TempDir files;
    const std::string key = (files.path() / "key.pem").string(), cert = (files.path() / "cert.pem").string();
    // -nodes leaves the key unencrypted, so that s_server can load it without asking for a pass
    // phrase.
    auto made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-subj", "/CN=old.example", "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string old_server = "127.0.0.1:" + std::to_string(free_port());
    // -www answers without reading its standard input, which is /dev/null here.
    Process server("/usr/bin/openssl",
                   {"s_server", "-www", "-tls1_1", "-accept", old_server, "-cert", cert, "-key", key, "-cipher",
                    "ALL:@SECLEVEL=0"},
                   {});
    std::vector<std::string> args{"s_client", "-connect", old_server};
    args.insert(args.end(), tls11.begin(), tls11.end());
    RunResult spoken;
    // Retried because s_server may not accept connections yet. Each try overwrites spoken, so the
    // checks and messages after it see the last one.
    ASSERT_TRUE(eventually([&] { return (spoken = openssl(args)).status == 0; }))
        << "this openssl client cannot speak TLS 1.1 even to a server that allows it, so the task's refusal "
           "of TLS 1.1 cannot be tested here\n" << spoken.err << server.err();
    // Exit status 0 shows a handshake but not its version, so the negotiated protocol is checked
    // as well.
    ASSERT_TRUE(contains(spoken.out, "Protocol  : TLSv1.1")) << spoken.out;
  }

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string connect = "127.0.0.1:" + std::to_string(https);
  std::vector<std::string> args{"s_client", "-connect", connect};
  // The same options as in the trial, so only the server differs between the handshake that worked
  // and this one.
  args.insert(args.end(), tls11.begin(), tls11.end());
  auto old = openssl(args);
  EXPECT_NE(old.status, 0) << "TLS 1.1 must be refused\n" << old.out;
  // A failed connection would also give a non-zero status. The alert shows that the task answered
  // and turned down the version.
  EXPECT_TRUE(contains(old.err, "alert protocol version")) << old.err;
  // This suite and the next share TLS 1.2, ECDHE and ECDSA and differ in how they protect the
  // records: CBC with an HMAC here, GCM there. The second one succeeding shows that the mode is
  // what gets refused, not the version or the key type.
  auto cbc = openssl({"s_client", "-connect", connect, "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"});
  EXPECT_NE(cbc.status, 0) << "a non-AEAD suite must be refused";
  auto gcm = openssl({"s_client", "-connect", connect, "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"});
  EXPECT_EQ(gcm.status, 0) << gcm.err;

  auto shown = openssl({"s_client", "-connect", connect, "-showcerts"});
  std::smatch m;
  // [^] matches line ends as well, and the lazy *? stops at the first END line, so m holds just
  // the first certificate, the server's own.
  ASSERT_TRUE(std::regex_search(shown.out, m, std::regex("-----BEGIN CERTIFICATE-----[^]*?-----END CERTIFICATE-----")));
  data.write("leaf.pem", m.str());
  auto text = openssl({"x509", "-in", (data.path() / "leaf.pem").string(), "-noout", "-text"});
  EXPECT_TRUE(contains(text.out, "ASN1 OID: prime256v1")) << text.out;
  EXPECT_TRUE(contains(text.out, "X509v3 Subject Alternative Name:")) << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("Alternative Name: *\\n *IP Address:127\\.0\\.0\\.1\\n")))
      << "the host is the one alternative name\n" << text.out;
}

TEST_F(Listeners, ConsoleCommandsAndStatusLines) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto tasks = data.jurixadm({"show", "tasks"});
  // The two listeners start side by side, so either status line may come first.
  const std::string http_line = "HTTP Listening on 127.0.0.1:" + std::to_string(http);
  const std::string https_line = "HTTPS Listening on 127.0.0.1:" + std::to_string(https);
  // Asked repeatedly until one and the same answer holds both lines.
  ASSERT_TRUE(eventually([&] {
    tasks = data.jurixadm({"show", "tasks"});
    return contains(tasks.out, http_line) && contains(tasks.out, https_line);
  })) << tasks.out;

  // Taken before the command is sent, so that nothing printed earlier can satisfy the checks.
  size_t offset = data.console().size();
  ASSERT_EQ(data.jurixadm({"tell", "tovek", "cache", "show"}).status, 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    lines = console_lines_after(offset);
    // At least, not exactly, 32: surplus lines then end the wait and fail the exact count below
    // instead of running into the time-out.
    return lines.size() >= 32;
  }));
  // Five caches of five lines, the session's four and the pending OIDC logins' three.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), "Tovek: Name: idpcat");
  EXPECT_EQ(lines[25], "Tovek: Name: session");
  EXPECT_EQ(lines[28], "Tovek:   max age: 86400 seconds");
  EXPECT_EQ(lines[29], "Tovek: Name: oidc");
  EXPECT_EQ(lines[30], "Tovek:   capacity: 10000");
  EXPECT_EQ(lines[31], "Tovek:   size: 0");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Tovek: Name: "); }), 7);

  offset = data.console().size();
  ASSERT_EQ(data.jurixadm({"tell", "tovek", "version"}).status, 0);
  ASSERT_TRUE(eventually([&] { return contains(data.console().substr(offset), "Tovek: Tovek server version: 1.0.16"); }));
  offset = data.console().size();
  ASSERT_EQ(data.jurixadm({"tell", "tovek", "cache", "reset", "ini"}).status, 0);
  ASSERT_TRUE(eventually([&] { return contains(data.console().substr(offset), "Tovek: ini cache cleared."); }));
  // The console shows a '%' of a command as the administrator typed it.
  offset = data.console().size();
  ASSERT_EQ(data.jurixadm({"tell", "tovek", "100%"}).status, 0);
  ASSERT_TRUE(eventually([&] { return contains(data.console().substr(offset), "unrecognised subcommand '100%'"); }))
      << data.console().substr(offset);
  // The match above already rules out '100%%' in that message; this covers whatever else the
  // command has printed.
  EXPECT_FALSE(contains(data.console().substr(offset), "%%")) << data.console().substr(offset);
  offset = data.console().size();
  ASSERT_EQ(data.jurixadm({"tell", "tovek", "quitt"}).status, 0);
  ASSERT_TRUE(eventually([&] { return contains(data.console().substr(offset), "quitt"); })) << data.console();
  EXPECT_TRUE(task->running()) << "an unknown word stops nothing";
}

// A host that is no IP address binds 0.0.0.0, and the log and status lines say that, not the text.
TEST_F(Listeners, AHostThatIsNoAddressIsNamedAsTheAddressBound) {
  ASSERT_NO_FATAL_FAILURE(start("", "no such address"));
  EXPECT_TRUE(contains(head(base(false) + "/"), "HTTP/1.1 302"));
  for (const auto& [word, port] : {std::pair{"HTTPS", https}, std::pair{"HTTP", http}}) {
    const std::string line = std::string(word) + " Listening on 0.0.0.0:" + std::to_string(port);
    // The full stop ends the port number; without it a line for port 44301 would pass for port
    // 4430.
    EXPECT_TRUE(contains(data.console(), line + ".")) << data.console();
    EXPECT_TRUE(contains(data.console(), std::string("The host \"no such address\" is not an IP address: ") + word +
                                             " listens on 0.0.0.0."))
        << data.console();
    RunResult tasks;
    EXPECT_TRUE(eventually([&] {
      tasks = data.jurixadm({"show", "tasks"});
      return contains(tasks.out, line);
    })) << tasks.out;
  }
  EXPECT_FALSE(contains(data.console(), "Listening on no such address")) << data.console();
}

// One connection has been answered and kept open, the other still owes the end of its headers.
// Both stay open on the client's side throughout, so the task has to end them by itself to stop in
// time.
TEST_F(Listeners, StopWithKeepAliveAndSlowRequestWithinSixSeconds) {
  ASSERT_NO_FATAL_FAILURE(start());
  // An idle keep-alive connection, and a request whose headers never finish.
  int idle = socket(AF_INET, SOCK_STREAM, 0), slow = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(http);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string full = "GET /static/login.js HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(idle, full.data(), full.size()), static_cast<ssize_t>(full.size()));
  // Lacks the empty line that ends the headers, so the server has to go on waiting for more.
  const std::string partial = "GET /static/login.js HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(write(slow, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // The first connection is idle once its answer has come whole.
  const timeval patience{30, 0};
  // Bounds each read at 30 seconds: if the answer never comes, read returns -1, the loop ends and
  // the test fails instead of hanging.
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  // Whether the headers and the announced body are all there. If the empty line is found at byte
  // 120 and Content-Length is 50, the answer is whole from 120 + 4 + 50 = 174 bytes on. The order
  // of the conditions matters: m[1] is read only after the regex has matched.
  const auto whole = [&] {
    const auto end = answer.find("\r\n\r\n");
    std::smatch m;
    return end != std::string::npos &&
           std::regex_search(answer, m, std::regex("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase)) &&
           answer.size() >= end + 4 + std::stoul(m[1]);
  };
  char buffer[4096];
  // whole() is asked before each read because a keep-alive connection does not end after the
  // answer; one read too many would block until the receive time-out.
  for (ssize_t n; !whole() && (n = read(idle, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ASSERT_TRUE(whole()) << answer;

  // Started before the stop command, so the time that command takes counts towards the six
  // seconds.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(data.jurixadm({"stop", "tovek"}).status, 0);
  // Waits longer than the limit checked below, so a stop that takes 8 seconds fails on its
  // duration and still reports its exit status.
  auto status = task->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(contains(data.console(), "Tovek: TovekServer task terminated."));
  // Closed only now that the task has ended, so the client did not help it to stop.
  close(idle);
  close(slow);
}

TEST_F(Listeners, PortInUseLeavesTheOtherListenerRunning) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed even if old connections on this port are still in TIME_WAIT.
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(https);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding alone may not block the port: Linux lets two sockets with SO_REUSEADDR bind the same
  // address as long as neither listens. Both calls come before start(), so the task finds the port
  // taken.
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  // The plain HTTP listener answers as usual although its neighbour could not bind.
  EXPECT_TRUE(contains(head(base(false) + "/"), "HTTP/1.1 302"));
  RunResult tasks;
  EXPECT_TRUE(eventually([&] {
    tasks = data.jurixadm({"show", "tasks"});
    return contains(tasks.out, "HTTPS Failed to listen on 127.0.0.1:" + std::to_string(https));
  })) << tasks.out;
  // Held until the status has been seen, so the port stays taken throughout the check.
  close(blocker);
}

}  // namespace
}  // namespace tovek::test
