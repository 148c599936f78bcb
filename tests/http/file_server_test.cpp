// The web client's files under "/tovek/", answered through the application's pipeline in memory
// over a directory made for each test, with a sentinel file beside it that must never be served.
#include "http/file_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "config/config_test_support.hpp"
#include "http/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/platform_env.hpp"
#include "support/temp_dir.hpp"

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
    std::string out(f->file.size(), '\0');
    ssize_t n = pread(f->file.native(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  return test::body_of(res);
}

// Everything of an answer that goes out: the status, the fields in order and the body.
std::string whole(const web::Response& res) {
  std::string out = std::to_string(res.status().code) + "\n";
  for (const web::Header& h : res.headers()) out += h.name + ": " + h.value + "\n";
  return out + "\n" + content_of(res);
}

using config::test::store_of;

// The application's routes at "/", the file server at "/tovek/" and the error handlers; with
// `sessions`, the session state that the "Session Store" hook places.
class FileApp {
 public:
  FileApp(const fs::path& root, const config::ConfigStore& store, bool sessions = true) {
    web::App app{web::Settings{}};
    app.mount("/", test::site_root_routes());
    auto server = CustomResponseFileServer::create(root, &store);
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
// and never from the answers remembered for content-hashed names below the one before.
TEST_F(FileServerTest, ARootReplacedUnderItsNameIsServedAsItIsNow) {
  FileApp app(root, store);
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
  EXPECT_EQ(served(), "b.js plain main");  // the hashed name answered from what was remembered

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

// A content-hashed name keeps its content while the root is the same directory: its answer is
// remembered, and a repeated request gets the same answer, field for field and byte for byte,
// without the file system (here: after the files are gone). Other names are looked up each time.
TEST_F(FileServerTest, AHashedNameIsAnsweredAsFirstWithoutTheFileSystem) {
  const std::string large(200 * 1024, 'L');  // kept as its open file rather than its bytes
  test::TempDir::write_to(root / "big-0a1b2c.bin", large);
  FileApp app(root, store);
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
      {web::Method::Get, "/tovek/sw-bundle-00ff.js", {}},  // with its own field
      {web::Method::Get, "/tovek/config/abc123.js", {}},
      {web::Method::Get, "/tovek/big-0a1b2c.bin", gzip},
      {web::Method::Head, "/tovek/big-0a1b2c.bin", {}},
  };
  test::TempDir::write_to(root / "sw-bundle-00ff.js", "sw hashed");
  // Each case's first answer from a server of its own, which has remembered nothing yet.
  std::vector<std::string> first;
  for (const Case& c : cases) first.push_back(whole(FileApp(root, store).get(c.target, c.headers, c.method)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(first[i].starts_with("200\n")) << first[i];
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(whole(app.get(cases[i].target, cases[i].headers, cases[i].method)), first[i]) << cases[i].target;
  }
  EXPECT_NE(first[0].find("cross-origin-resource-policy: same-origin\n"), std::string::npos);
  EXPECT_NE(first[4].find("\n\nplain main"), std::string::npos);  // neither a range nor a 304
  EXPECT_NE(first[7].find("\n\n" + large), std::string::npos);

  for (const char* name : {"main-3fa09c.js", "main-3fa09c.js.gz", "sw-bundle-00ff.js", "config/abc123.js",
                           "big-0a1b2c.bin", "b.js"})
    fs::remove(root / name);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(whole(app.get(cases[i].target, cases[i].headers, cases[i].method)), first[i]) << cases[i].target;
  // Looked up as ever: a name without a hash, and a hashed one spelt another way.
  EXPECT_EQ(app.get("/tovek/b.js").status().code, 404);
  EXPECT_EQ(app.get("/tovek/./main-3fa09c.js").status().code, 404);
}

}  // namespace
}  // namespace tovek::http
