// The two cache-policy patterns of the client file server.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "http/path_patterns.hpp"

namespace tovek::http {
namespace {

TEST(PathPatterns, ProtectedPaths) {
  struct Case {
    const char* path;
    bool matches;
  } cases[] = {
      {"/tovek/", true},
      {"/tovek/config/deploy.jdb", true},
      {"/tovek/config/a/b", true},
      {"/tovek/license/terms.txt", true},
      {"/tovek/userConfig.json", true},
      {"/tovek/manifest.json", true},
      {"/tovek/manifest.json.gz", true},
      {"/tovek/zuvkar.html.gz", true},
      {"/x/tovek/zuvkar.html", true},  // not anchored at the start
      {"/tovek/config/", false},
      {"/tovek/license/", false},
      {"/tovek/index.html", false},
      {"/tovek/manifest.json.br", false},
      {"/tovek/manifest.jsonx", false},
      {"/tovek/manifestXjson", false},  // the dots are literal
      {"/tovek/userConfig.json\n", false},
      {"/tovek", false},
      {"/tovek/config/a\nb", false},  // '.' takes no line feed
      {"/tovek/tovek/", true},         // "/tovek/" found again inside the first
      {"/tovek/x/tovek/config/y", true},
      {"/tovek/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_path(c.path), c.matches) << c.path;
}

// The matcher reads as the pattern it stands for, found anywhere in the path with byte semantics:
// both see paths made of the pieces where the two could part.
TEST(PathPatterns, ProtectedPathsAreThePattern) {
  re2::RE2::Options bytes;
  bytes.set_encoding(re2::RE2::Options::EncodingLatin1);
  const re2::RE2 pattern(
      "[/]tovek[/](?:(?:config|license)[/].+|(?:zuvkar[.]html|userConfig[.]json|manifest[.]json)(?:[.]gz)?)?$", bytes);
  ASSERT_TRUE(pattern.ok());
  const std::string_view pieces[] = {"/", "tovek", "/tovek/", "config", "license", "zuvkar.html", "userConfig.json",
                                     "manifest.json", ".gz", ".", "gz", "x", "\n", "json", "\xe9"};
  std::mt19937 random(1107);
  for (int i = 0; i < 50000; ++i) {
    std::string path;
    for (int n = static_cast<int>(random() % 7); n > 0; --n) path += pieces[random() % std::size(pieces)];
    ASSERT_EQ(is_protected_path(path), re2::RE2::PartialMatch(path, pattern)) << path;
  }
}

TEST(PathPatterns, HashedAssets) {
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"be7cb18dc7caf47cf7e9.woff2", true},
      {"main-0a1b2c.js", true},
      {"vendor-ABCDEF.css", true},
      {"0.js", true},
      {"style.css", false},
      {"main.0a1b2c.js", false},   // the run follows a dot
      {"main-0a1b2c.min.js", false},  // two dots after the run
      {"main-0a1b2g.js", false},
      {"main-.js", false},
      {"abc.", false},
      {"main-0a1b2c.j\xc3\xa9", true},  // an extension of any bytes but dots
      {"a-b-0f.js", true},
      {"-0f.js", true},
      {"x0f.js", false},  // the run follows neither the start nor a '-'
      {".js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hashed_asset(c.name), c.matches) << c.name;
}

}  // namespace
}  // namespace tovek::http
