// The embedded files under "/static/", served before the plain-HTTP listener's catch-all.
#include "http/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/app_fixture.hpp"

namespace tovek::http::static_files {
namespace {

using test::body_of;
using test::header_of;

// The file as it is in the source tree, which the build embedded.
std::string source_file(const std::string& name) {
  auto path = std::filesystem::path(TOVEK_SOURCE_DIR) / "src/http/static" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    auto store = config::load_config("", "/nonexistent/tovek-files");
    EXPECT_TRUE(store);
    store_.emplace(std::move(*store));
  }
  std::optional<config::ConfigStore> store_;
};

TEST_F(StaticFilesTest, BothFilesWholeWithTheirTypes) {
  test::TestApp app(&*store_);  // the plain-HTTP application: no redirect for these
  ASSERT_TRUE(app.ready());
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c : {Case{"login.js", "text/javascript"}, Case{"style.css", "text/css; charset=utf-8"}}) {
    auto res = app.get(std::string("/static/") + c.name, {{"Host", "h.example"}});
    EXPECT_EQ(res.status().code, 200) << c.name;
    EXPECT_EQ(header_of(res, "Content-Type"), c.type) << c.name;
    const std::string expected = source_file(c.name);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(body_of(res), expected) << c.name;
  }
}

TEST_F(StaticFilesTest, OnlyExactNamesAtTheTop) {
  test::TestApp app(&*store_);
  for (const char* target : {"/static/Style.css", "/static/css/style.css", "/static/style.css/x",
                             "/static/login.JS", "/static/", "/static/style"}) {
    auto res = app.get(target, {{"Host", "h.example"}});
    EXPECT_EQ(res.status().code, 404) << target;
    EXPECT_EQ(test::title_of(res), "Not Found") << target;
  }
  // Segments refused as a file path make the route step aside: on the HTTPS application nothing
  // else takes the request.
  test::TestApp https;
  EXPECT_EQ(https.get("/static/.hidden").status().code, 422);
}

}  // namespace
}  // namespace tovek::http::static_files
