// The web client's files under "/tovek/", answered through the application's pipeline in memory
// over a directory made for each test, with a sentinel file beside it that must never be served.
#include "http/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>

#include "config/config_test_support.hpp"
#include "http/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/platform_env.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tovek::http {
namespace {

namespace fs = std::filesystem;
using test::header_of;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSentinel = "SENTINEL: outside the client files";
constexpr const char* kOneYear = "public, max-age=31536000, immutable";

// The body of an answer, read from its file when it is one.
std::string content_of(const web::Response& res) {
  if (auto* f = std::get_if<web::FileBody>(&res.body())) {
    if (const std::string* bytes = f->file.bytes()) return *bytes;
    std::string out(f->file.size(), '\0');
    ssize_t n = pread(f->file.native(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  return test::body_of(res);
}

// Everything of an answer that goes out: the status, the fields in order, the length the head
// will announce for a file and the body.
std::string whole(const web::Response& res) {
  std::string out = std::to_string(res.status().code) + "\n";
  for (const web::Header& h : res.headers()) out.append(h.name).append(": ").append(h.value).append("\n");
  if (auto* f = std::get_if<web::FileBody>(&res.body())) out += "(length " + std::to_string(f->file.size()) + ")\n";
  return out + "\n" + content_of(res);
}

using config::test::store_of;
using Clock = CustomResponseFileServer::Clock;

// A clock an hour ahead: every file the test wrote looks long unchanged, so what the server read of
// it is kept and used on the next request.
const Clock kLater = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };

// How many descriptors of this process name `path` deleted.
int open_deleted(const fs::path& path) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == path.string() + " (deleted)") ++n;
  }
  return n;
}

// The application's routes at "/", the file server at "/tovek/" and the error handlers; with
// `sessions`, the session state that the "Session Store" hook places.
class FileApp {
 public:
  FileApp(const fs::path& root, const config::ConfigStore& store, bool sessions = true, Clock clock = {},
          CustomResponseFileServer::Opener opener = {}) {
    web::App app{web::Settings{}};
    app.mount("/", test::site_root_routes());
    auto server = CustomResponseFileServer::create(root, &store, std::move(clock), std::move(opener));
    EXPECT_TRUE(server);
    if (server) app.mount("/tovek/", {server->route()});
    test::add_error_pages(app);
    if (sessions) test::attach_empty_session_store(app);
    auto prepared = test::run_task(io_, std::move(app).prepare());
    if (prepared) server_.emplace(std::move(*prepared));
    else ADD_FAILURE() << prepared.error().report();
  }
  web::Response get(std::string_view target, Headers headers = {}, web::Method method = web::Method::Get) {
    auto req = web::Request::make(method, target, std::move(headers));
    return test::run_task(io_, server_->respond(req));
  }

 private:
  boost::asio::io_context io_;
  std::optional<web::Server> server_;
};

class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() {
    test::platform_data_dir();  // the session guard's LTPA road reads the task's configuration
    tmp.write("secret", kSentinel);
    for (auto [name, content] : std::initializer_list<std::pair<const char*, const char*>>{
             {"index.html", "<index>"},
             {"b.js", "b.js"},
             {"a/x.txt", "x"},
             {"a/.hidden", "hidden"},
             {".git/config", "git config"},
             {"sub/index.html", "<sub index>"},
             {"main-3fa09c.js", "plain main"},
             {"main-3fa09c.js.gz", "gzip main"},
             {"app.js.gz", "gzip app"},
             {"LICENSE", "plain licence"},
             {"LICENSE.gz", "gzip licence"},
             {"logo.png", "png"},
             {"face.js", "face"},
             {"manifest.json", "{}"},
             {"zuvkar.html", "z"},
             {"config/x.json", "{}"},
             {"config/abc123.js", "hashed config"},
             {"license/terms.txt", "terms"},
             {"sw-bundle.js", "sw"},
             {"SW-bundle.js", "SW"},
             {"engine.wasm", "wasm"},
             {"data.xyz", "xyz"},
         })
      test::TempDir::write_to(root / name, content);
    fs::create_directories(root / "empty");
    fs::create_symlink(tmp / "secret", root / "link-out");
    fs::create_symlink(tmp.path(), root / "dir-out");
    fs::create_symlink("b.js", root / "link-in");
  }

  test::TempDir tmp;
  fs::path root = tmp / "files";
  config::ConfigStore store = store_of("");
};

TEST_F(FileServerTest, EntryRedirectsLoginAndDirectories) {
  FileApp app(root, store);
  struct Case {
    const char* target;
    int status;
    const char* location_or_body;
  };
  const Case cases[] = {
      {"/tovek", 302, "/tovek/"},
      {"/tovek/index.html", 302, "/tovek/"},
      {"/tovek?lang=de", 302, "/tovek/?lang=de"},
      {"/tovek/index.html?auth=true", 302, "/tovek/?auth=true"},
      {"/tovek/?auth=true", 302, "/login"},
      {"/tovek/?lang=de&auth=%74rue&auth=false", 302, "/login"},
      {"/tovek/?auth=TRUE", 200, "<index>"},
      {"/tovek/?auth=1", 200, "<index>"},
      {"/tovek/?auth=false&auth=true", 200, "<index>"},  // the first occurrence decides
      {"/tovek/", 200, "<index>"},
      {"/tovek/sub", 307, "/tovek/sub/"},
      {"/tovek/sub?x=1", 307, "/tovek/sub/?x=1"},
      {"//tovek/sub", 307, "/tovek/sub/"},  // never "//tovek/sub/", another host's address
      {"/tovek/empty", 307, "/tovek/empty/"},
      {"/tovek/sub/", 200, "<sub index>"},
      {"/tovek/empty/", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    auto res = app.get(c.target);
    EXPECT_EQ(res.status().code, c.status) << c.target;
    if (c.status == 302 || c.status == 307) {
      EXPECT_EQ(header_of(res, "Location"), c.location_or_body) << c.target;
    } else if (c.status == 404) {
      EXPECT_EQ(test::title_of(res), c.location_or_body) << c.target;
    } else {
      EXPECT_EQ(content_of(res), c.location_or_body) << c.target;
    }
    // The entry and login redirects and the error page carry none of the file headers; the
    // directory redirect has them but no cache policy.
    const bool file_headers = c.status == 200 || c.status == 307;
    EXPECT_EQ(res.has_header("x-tovek-resource"), file_headers) << c.target;
    EXPECT_EQ(res.has_header("cross-origin-embedder-policy"), file_headers) << c.target;
    if (c.status != 200) {
      EXPECT_FALSE(res.has_header("cache-control")) << c.target;
    }
  }

  // Without the session state the guard fails, and the page is served as if a session existed.
  FileApp no_sessions(root, store, false);
  auto res = no_sessions.get("/tovek/?auth=true");
  EXPECT_EQ(res.status().code, 200);
  EXPECT_EQ(content_of(res), "<index>");
}

TEST_F(FileServerTest, NothingOutsideTheRootOrHiddenIsServed) {
  FileApp app(root, store);
  for (const char* target : {
           "/tovek/.git/config",
           "/tovek/a/.hidden",
           "/tovek/../secret",
           "/tovek/../../secret",
           "/tovek/%2e%2e/secret",
           "/tovek/.%2e/secret",
           "/tovek/%2e%2e%2fsecret",
           "/tovek/a%2f..%2f..%2fsecret",
           "/tovek/..%5csecret",
           "/tovek/..\\secret",
           "/tovek/%252e%252e/secret",
           "/tovek/%00",
           "/tovek/b.js%00.png",
           "/tovek/a%0a",
           "/tovek/%7f",
           "/tovek/C:/x",
           "/tovek/C:",
           "/tovek/a:b",
           "/tovek/*x",
           "/tovek/x%3c",
           "/tovek/link-out",     // a link to the sentinel
           "/tovek/dir-out/secret",  // through a link to the directory above
           "/tovek/app.js",       // only its twin exists, and this client takes no gzip
           "/tovek/missing.js",
       }) {
    auto res = app.get(target);
    EXPECT_EQ(res.status().code, 404) << target;
    EXPECT_EQ(test::title_of(res), "Not Found") << target;
    EXPECT_FALSE(res.has_header("x-tovek-resource")) << target;
  }
  // What stays inside is served.
  for (const char* target : {"/tovek/a/../b.js", "/tovek/link-in", "/tovek/./b.js", "/tovek/a/%2e%2e/b.js"}) {
    auto res = app.get(target);
    EXPECT_EQ(res.status().code, 200) << target;
    EXPECT_EQ(content_of(res), "b.js") << target;
  }
}

TEST_F(FileServerTest, AFileThatIsThereButCannotBeOpenedIsLoggedAtError) {
  fs::create_symlink("lo\"op", root / "lo\"op");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  test::TempDir::write_to(root / "out.js", "plain out");
  fs::create_symlink(tmp / "secret", root / "out.js.gz");  // a twin that leads out
  FileApp app(root, store);
  test::LogCapture log;
  struct Case {
    const char* target;
    const char* accept;
  };
  for (const Case& c : {Case{"/tovek/lo%22op", ""}, Case{"/tovek/missing.js", ""}, Case{"/tovek/a/x.txt/y", ""},
                        Case{"/tovek/link-out", ""}, Case{"/tovek/pipe", ""}, Case{"/tovek/out.js", "gzip"}}) {
    auto res = app.get(c.target, *c.accept ? Headers{{"Accept-Encoding", c.accept}} : Headers{});
    EXPECT_EQ(res.status().code, 404) << c.target;
    EXPECT_EQ(test::title_of(res), "Not Found") << c.target;
  }
  // The path as the log shows it: quoted, its quote escaped; a missing file says nothing.
  const std::string dir = (root / "").string();
  EXPECT_TRUE(log.has("ERROR tovek::http::file_server: Failed to open \"" + dir +
                      "lo\\\"op\": Too many levels of symbolic links"));
  EXPECT_TRUE(log.has("ERROR tovek::http::file_server: Failed to open \"" + dir + "link-out\": leads out of \"" +
                      root.string() + "\""));
  EXPECT_TRUE(log.has("ERROR tovek::http::file_server: Failed to open \"" + dir + "pipe\": not a regular file"));
  EXPECT_TRUE(log.has("ERROR tovek::http::file_server: Failed to open \"" + dir + "out.js.gz\": leads out of \"" +
                      root.string() + "\""));
  EXPECT_EQ(log.count_containing("ERROR"), 4u);
  // The plain file is still there for a client that takes no gzip.
  EXPECT_EQ(content_of(app.get("/tovek/out.js")), "plain out");
}

TEST_F(FileServerTest, GzipTwinByAcceptEncoding) {
  FileApp app(root, store);
  struct Case {
    const char* target;
    std::vector<const char*> accept;  // one header field each
    const char* body;
    const char* encoding;  // "<none>" when plain
    const char* type;
  };
  const Case cases[] = {
      {"/tovek/main-3fa09c.js", {"gzip, deflate, br"}, "gzip main", "gzip", "text/javascript"},
      {"/tovek/main-3fa09c.js", {"gzip;q=0"}, "plain main", "<none>", "text/javascript"},
      {"/tovek/main-3fa09c.js", {"gzip; q=0"}, "gzip main", "gzip", "text/javascript"},
      {"/tovek/main-3fa09c.js", {"deflate"}, "plain main", "<none>", "text/javascript"},
      {"/tovek/main-3fa09c.js", {"identity"}, "plain main", "<none>", "text/javascript"},
      {"/tovek/main-3fa09c.js", {}, "plain main", "<none>", "text/javascript"},
      {"/tovek/main-3fa09c.js", {"gzip;q=0", "br, gzip"}, "gzip main", "gzip", "text/javascript"},
      {"/tovek/app.js", {"gzip"}, "gzip app", "gzip", "text/javascript"},
      // No type known for the plain name: the twin's own extension decides.
      {"/tovek/LICENSE", {"gzip"}, "gzip licence", "gzip", "application/gzip"},
      {"/tovek/LICENSE", {}, "plain licence", "<none>", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    Headers headers;
    for (const char* v : c.accept) headers.emplace_back("Accept-Encoding", v);
    auto res = app.get(c.target, headers);
    std::string label = std::string(c.target) + " " + (c.accept.empty() ? "-" : c.accept[0]);
    EXPECT_EQ(res.status().code, 200) << label;
    EXPECT_EQ(content_of(res), c.body) << label;
    EXPECT_EQ(header_of(res, "content-encoding"), c.encoding) << label;
    EXPECT_EQ(header_of(res, "Content-Type"), c.type) << label;
    // A twin exists for each: whichever was sent, the answer depends on Accept-Encoding.
    EXPECT_EQ(header_of(res, "Vary"), "Accept-Encoding") << label;
  }
  EXPECT_EQ(header_of(app.get("/tovek/main-3fa09c.js", {{"Accept-Encoding", "gzip"}}), "cache-control"), kOneYear);
  // Without a twin the answer is the same for every client.
  EXPECT_FALSE(app.get("/tovek/b.js", {{"Accept-Encoding", "gzip"}}).has_header("Vary"));
  EXPECT_EQ(app.get("/tovek/app.js").status().code, 404);
}

TEST_F(FileServerTest, CachePolicyAndContentTypes) {
  FileApp app(root, store);
  struct Case {
    const char* target;
    const char* cache;
    const char* type;
  };
  const Case cases[] = {
      {"/tovek/", "no-store", "text/html; charset=utf-8"},
      {"/tovek/manifest.json", "no-store", "application/json"},
      {"/tovek/zuvkar.html", "no-store", "text/html; charset=utf-8"},
      {"/tovek/config/x.json", "no-store", "application/json"},
      {"/tovek/license/terms.txt", "no-store", "text/plain; charset=utf-8"},
      {"/tovek/logo.png", "public", "image/png"},
      {"/tovek/sub/", "public", "text/html; charset=utf-8"},
      {"/tovek/face.js", kOneYear, "text/javascript"},          // its stem is hexadecimal
      {"/tovek/config/abc123.js", kOneYear, "text/javascript"},  // hashed before protected
      {"/tovek/engine.wasm", "public", "application/wasm"},
      {"/tovek/data.xyz", "public", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    auto res = app.get(c.target);
    EXPECT_EQ(res.status().code, 200) << c.target;
    EXPECT_EQ(header_of(res, "cache-control"), c.cache) << c.target;
    EXPECT_EQ(header_of(res, "Content-Type"), c.type) << c.target;
  }
}

TEST_F(FileServerTest, IsolationHeadersServiceWorkerAndDevMode) {
  FileApp app(root, store);
  auto sw = app.get("/tovek/sw-bundle.js");
  EXPECT_EQ(header_of(sw, "service-worker-allowed"), "/");
  EXPECT_EQ(header_of(sw, "x-tovek-resource"), "true");
  EXPECT_EQ(header_of(sw, "cross-origin-embedder-policy"), "require-corp");
  EXPECT_EQ(header_of(sw, "cross-origin-opener-policy"), "same-origin");
  auto other_case = app.get("/tovek/SW-bundle.js");
  EXPECT_EQ(content_of(other_case), "SW");
  EXPECT_FALSE(other_case.has_header("service-worker-allowed"));

  struct Case {
    const char* config;
    const char* corp;
  };
  for (const Case& c : {Case{"", "same-origin"}, Case{"devMode: true\n", "<none>"},
                        Case{"devMode: 'true'\n", "same-origin"}, Case{"devMode: false\n", "same-origin"},
                        Case{"devMode: [true]\n", "same-origin"}}) {
    auto dev_store = store_of(c.config);
    FileApp dev(root, dev_store);
    EXPECT_EQ(header_of(dev.get("/tovek/b.js"), "cross-origin-resource-policy"), c.corp) << c.config;
  }
}

TEST_F(FileServerTest, RouteAndARootThatIsNoDirectory) {
  auto server = CustomResponseFileServer::create(root, &store);
  ASSERT_TRUE(server);
  auto route = server->route();
  EXPECT_EQ(route.name, "CustomResponseFileServer: " + root.string());
  EXPECT_EQ(route.uri, "/<path..>");
  EXPECT_EQ(route.rank, 10);

  test::LogCapture log;
  auto file = CustomResponseFileServer::create(tmp / "secret", &store);
  EXPECT_FALSE(file);
  EXPECT_TRUE(log.has("ERROR tovek::http::file_server: FileServer path is not a directory."));
}

// A deploy may replace the directory under its name while the server runs: each answer comes from
// what the name names at that moment, never from a directory that was renamed away or deleted,
// and never from the files kept below the one before.
TEST_F(FileServerTest, ARootReplacedUnderItsNameIsServedAsItIsNow) {
  FileApp app(root, store, true, kLater);
  auto served = [&] {
    std::string out;
    for (const char* target : {"/tovek/b.js", "/tovek/main-3fa09c.js"}) {
      auto res = app.get(target);
      out += (out.empty() ? "" : " ") + (res.status().code == 200 ? content_of(res) : std::to_string(res.status().code));
    }
    return out;
  };
  auto write_both = [](const fs::path& dir, const std::string& text) {
    test::TempDir::write_to(dir / "b.js", text);
    test::TempDir::write_to(dir / "main-3fa09c.js", text);
  };
  EXPECT_EQ(served(), "b.js plain main");
  EXPECT_EQ(served(), "b.js plain main");  // answered from what was kept

  fs::rename(root, tmp / "files.old");
  EXPECT_EQ(served(), "404 404");
  write_both(root, "second");
  EXPECT_EQ(served(), "second second");

  fs::remove_all(root);
  EXPECT_EQ(served(), "404 404");
  write_both(root, "third");
  EXPECT_EQ(served(), "third third");

  // The name as a link that a deploy turns to the next release.
  write_both(tmp / "v1", "v1");
  write_both(tmp / "v2", "v2");
  fs::remove_all(root);
  fs::create_directory_symlink(tmp / "v1", root);
  EXPECT_EQ(served(), "v1 v1");
  EXPECT_EQ(served(), "v1 v1");
  fs::remove(root);
  fs::create_directory_symlink(tmp / "v2", root);
  EXPECT_EQ(served(), "v2 v2");
}

// What the server keeps of a file between requests changes nothing of an answer: for many forms
// of request, an answer from what was kept is the answer of a server that has kept nothing, field
// for field and byte for byte, and so is every answer after the files are gone.
TEST_F(FileServerTest, AnAnswerFromWhatWasKeptIsTheAnswerOfAFreshServer) {
  const std::string large(200 * 1024, 'L');  // kept as its open file rather than its bytes
  test::TempDir::write_to(root / "big-0a1b2c.bin", large);
  test::TempDir::write_to(root / "sw-bundle-00ff.js", "sw hashed");
  FileApp app(root, store, true, kLater);
  struct Case {
    web::Method method;
    const char* target;
    Headers headers;
  };
  const Headers gzip{{"Accept-Encoding", "gzip"}};
  const Case cases[] = {
      {web::Method::Get, "/tovek/main-3fa09c.js", {}},
      {web::Method::Get, "/tovek/main-3fa09c.js", gzip},
      {web::Method::Head, "/tovek/main-3fa09c.js", {}},
      {web::Method::Head, "/tovek/main-3fa09c.js", gzip},
      {web::Method::Get, "/tovek/main-3fa09c.js?v=2", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}}},
      {web::Method::Get, "/tovek/%6dain-3fa09c.js", gzip},
      {web::Method::Get, "/tovek/sw-bundle-00ff.js", {}},  // with its own field
      {web::Method::Get, "/tovek/config/abc123.js", {}},
      {web::Method::Get, "/tovek/big-0a1b2c.bin", gzip},
      {web::Method::Head, "/tovek/big-0a1b2c.bin", {}},
      {web::Method::Get, "/tovek/b.js", gzip},  // no hash, no twin
      {web::Method::Get, "/tovek/LICENSE", gzip},
      {web::Method::Get, "/tovek/", {}},
      {web::Method::Get, "/tovek/?lang=de", {}},
      {web::Method::Get, "/tovek/sub/", gzip},
      {web::Method::Get, "/tovek/manifest.json", {}},
  };
  auto fresh = [&](const Case& c) {
    return whole(FileApp(root, store, true, kLater).get(c.target, c.headers, c.method));
  };
  for (const Case& c : cases) {
    const std::string first = fresh(c);
    EXPECT_TRUE(first.starts_with("200\n")) << first;
    for (int round = 0; round < 3; ++round) EXPECT_EQ(whole(app.get(c.target, c.headers, c.method)), first) << c.target;
  }
  EXPECT_NE(fresh(cases[0]).find("cross-origin-resource-policy: same-origin\n"), std::string::npos);
  EXPECT_NE(fresh(cases[4]).find("\n\nplain main"), std::string::npos);  // neither a range nor a 304
  EXPECT_NE(fresh(cases[8]).find("\n\n" + large), std::string::npos);

  for (const char* name : {"main-3fa09c.js", "main-3fa09c.js.gz", "sw-bundle-00ff.js", "config/abc123.js",
                           "big-0a1b2c.bin", "b.js", "LICENSE.gz", "index.html", "sub/index.html"})
    fs::remove(root / name);
  for (const Case& c : cases) EXPECT_EQ(whole(app.get(c.target, c.headers, c.method)), fresh(c)) << c.target;
  EXPECT_EQ(app.get("/tovek/b.js").status().code, 404);
}

// A file changed after it was asked for is answered as it is now, whatever was kept of it: each
// row asks a server once (the plain spelling first, so that what it opens is kept), changes the
// root, and asks again, and the answer is a fresh server's. A spelling with an escape names the
// same file and gets the same.
TEST_F(FileServerTest, AFileChangedAfterItWasAskedForIsServedAsItIsNow) {
  const std::string big(100'000, 'b');
  const std::string big_other(100'000, 'c');
  const Headers gzip{{"Accept-Encoding", "gzip"}};
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  auto write = [](const fs::path& path, const std::string& text) { test::TempDir::write_to(path, text); };
  const Case cases[] = {
      {"overwritten in place", "app-1234.js", [&](const fs::path& d) { write(d / "app-1234.js", "two!"); }},
      {"replaced by a rename", "app-1234.js",
       [&](const fs::path& d) {
         write(d / ".app-1234.js.tmp", "two!");
         fs::rename(d / ".app-1234.js.tmp", d / "app-1234.js");
       }},
      {"removed", "app-1234.js", [](const fs::path& d) { fs::remove(d / "app-1234.js"); }},
      {"an ordinary name overwritten", "start.js", [&](const fs::path& d) { write(d / "start.js", "two!"); }},
      {"truncated", "big-5678.bin", [](const fs::path& d) { fs::resize_file(d / "big-5678.bin", 70'000); }},
      {"grown", "big-5678.bin", [&](const fs::path& d) { write(d / "big-5678.bin", big + big); }},
      {"large, rewritten as long", "big-5678.bin", [&](const fs::path& d) { write(d / "big-5678.bin", big_other); }},
      {"a twin added", "app-1234.js", [&](const fs::path& d) { write(d / "app-1234.js.gz", "gzip"); }},
      {"a twin removed", "lone.js", [](const fs::path& d) { fs::remove(d / "lone.js.gz"); }},
      {"a link switched", "link-1234.js",
       [](const fs::path& d) {
         fs::create_symlink("v2/app-1234.js", d / "new-link");
         fs::rename(d / "new-link", d / "link-1234.js");
       }},
      {"large, deleted", "big-5678.bin", [](const fs::path& d) { fs::remove(d / "big-5678.bin"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string plain = std::string("/tovek/") + c.name;
    char first[4];
    std::snprintf(first, sizeof first, "%%%02x", static_cast<unsigned char>(c.name[0]));
    const std::string escaped = std::string("/tovek/") + first + (c.name + 1);
    for (const std::string& target : {plain, escaped}) {
      const fs::path dir = tmp / ("case" + std::to_string(n++));
      write(dir / "app-1234.js", "one!");
      write(dir / "start.js", "one!");
      write(dir / "big-5678.bin", big);
      write(dir / "lone.js", "lone");
      write(dir / "lone.js.gz", "lone gzip");
      write(dir / "v1/app-1234.js", "v1 1");
      write(dir / "v2/app-1234.js", "v2 2");
      fs::create_symlink("v1/app-1234.js", dir / "link-1234.js");
      FileApp app(dir, store, true, kLater);
      for (const Headers& h : {Headers{}, gzip}) {
        EXPECT_EQ(app.get(plain, h).status().code, 200) << c.what;
        EXPECT_EQ(app.get(target, h).status().code, 200) << c.what;
      }
      c.change(dir);
      for (const Headers& h : {Headers{}, gzip}) {
        EXPECT_EQ(whole(app.get(target, h)), whole(FileApp(dir, store, true, kLater).get(target, h)))
            << c.what << " " << target << (h.empty() ? "" : " gzip");
      }
      // Nothing of a deleted file is held open.
      EXPECT_EQ(open_deleted(dir / c.name), 0) << c.what << " " << target;
    }
  }
}

// A twin can go between the stat that found it and its open, as a deploy that renames files into
// place and removes them runs beside the server. The client then gets the file itself, with
// exactly the answer a server that never saw the twin gives: neither 404 nor the twin's fields.
TEST_F(FileServerTest, ATwinGoneBeforeItIsOpenedLeavesTheAnswerWithoutIt) {
  const std::string big(200 * 1024, 'B');  // sent from its descriptor rather than its bytes
  const Headers gzip{{"Accept-Encoding", "gzip"}};
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path& twin)> change;
  };
  const Case cases[] = {
      {"removed", "app-1234.js", [](const fs::path& twin) { fs::remove(twin); }},
      {"removed, beside a large file", "big-5678.bin", [](const fs::path& twin) { fs::remove(twin); }},
      {"replaced by a directory", "app-1234.js",
       [](const fs::path& twin) {
         fs::remove(twin);
         fs::create_directory(twin);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = tmp / ("case" + std::to_string(n++));
    test::TempDir::write_to(dir / "app-1234.js", "plain app");
    test::TempDir::write_to(dir / "big-5678.bin", big);
    test::TempDir::write_to(dir / (std::string(c.name) + ".gz"), "gzip");
    const std::string twin = std::string(c.name) + ".gz";
    bool changed = false;
    // The twin's open, just after the stat that saw it.
    auto opener = [&](const web::Directory& root_dir, const char* relative) {
      if (!changed && relative == twin) {
        c.change(dir / twin);
        changed = true;
      }
      return root_dir.open_below(relative);
    };
    FileApp app(dir, store, true, kLater, opener);
    test::LogCapture log;
    const std::string target = std::string("/tovek/") + c.name;
    const web::Response res = app.get(target, gzip);
    EXPECT_TRUE(changed) << c.what;
    const web::Response without = FileApp(dir, store, true, kLater).get(target, gzip);
    EXPECT_EQ(without.status().code, 200) << c.what;
    EXPECT_FALSE(without.has_header("Vary")) << c.what;
    const std::string got = whole(res), want = whole(without);
    EXPECT_TRUE(got == want) << c.what << "\n" << got.substr(0, 400) << "\nin place of\n" << want.substr(0, 400);
    EXPECT_EQ(log.count_containing("ERROR"), 0u) << c.what;
  }
}

// A write that leaves a file's times as they were shows in no stat: here a second write to a page
// of a shared mapping that the first write already made writable, as a second write within one
// timestamp tick of a coarse file system would. Bytes read of a file that changed shortly before
// are therefore read again on each request; only those of a file whose times are older than that
// are answered from memory, which is why such a write would then go unseen.
TEST_F(FileServerTest, TheBytesOfAFileChangedJustBeforeAreReadAgain) {
  const fs::path path = root / "mapped-1234.js";
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), 4), 0);
  void* mapped = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::unique_ptr<char, void (*)(char*)> bytes(static_cast<char*>(mapped), [](char* p) { ::munmap(p, 4); });
  std::memcpy(bytes.get(), "one!", 4);
  struct Case {
    const char* clock;
    Clock now;
    const char* after;
  };
  for (const Case& c : {Case{"the system's", {}, "two!"}, Case{"an hour ahead", kLater, "one!"}}) {
    std::memcpy(bytes.get(), "one!", 4);
    FileApp app(root, store, true, c.now);
    EXPECT_EQ(content_of(app.get("/tovek/mapped-1234.js")), "one!") << c.clock;
    struct stat before {}, after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::memcpy(bytes.get(), "two!", 4);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    auto times = [](const struct stat& st) {
      return std::tuple(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    if (times(before) != times(after))
      GTEST_SKIP() << "the page was written back between the two writes, and the second one showed";
    EXPECT_EQ(content_of(app.get("/tovek/mapped-1234.js")), c.after) << c.clock;
  }
}

}  // namespace
}  // namespace tovek::http
