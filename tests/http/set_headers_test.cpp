// The configured response headers: the merge of the built-in and the user's httpHeaders, the
// refusal of entries that are not header fields, and the fields they give every answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config_test_support.hpp"
#include "http/set_headers.hpp"
#include "support/log_capture.hpp"
#include "util/text.hpp"
#include "web/fixed_fields.hpp"
#include "web/settings.hpp"

namespace tovek::http {
namespace {

using config::test::store_of;

const SetHeaders::Map& defaults() {
  static const SetHeaders::Map m = SetHeaders::from_config(store_of("")).headers();
  return m;
}

TEST(SetHeaders, TheSevenDefaults) {
  const auto& m = defaults();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m.at("strict-transport-security"), "max-age=7776000; includeSubDomains");
  EXPECT_EQ(m.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(m.at("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(m.at("x-frame-options"), "DENY");
  EXPECT_EQ(m.at("x-xss-protection"), "1; mode=block");
  EXPECT_EQ(m.at("permissions-policy").rfind("accelerometer=(), ambient-light-sensor=()", 0), 0u);
  EXPECT_EQ(m.at("content-security-policy"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' blob: data:; font-src 'self' data:; frame-src 'self'");
}

TEST(SetHeaders, TheUserChangesTheDefaultsHeaderByHeader) {
  struct Case {
    std::string yaml;
    std::map<std::string, std::optional<std::string>> changes;  // none: removed
  } cases[] = {
      {"httpHeaders:\n  X-Frame-Options: SAMEORIGIN\n", {{"x-frame-options", "SAMEORIGIN"}}},
      {"httpHeaders:\n  x-xss-protection: \"\"\n", {{"x-xss-protection", std::nullopt}}},
      {"httpHeaders:\n  X-XSS-Protection: \"  \"\n  Referrer-Policy: \"\\t\"\n",
       {{"x-xss-protection", std::nullopt}, {"referrer-policy", std::nullopt}}},
      {"httpHeaders:\n  x-frame-options: 5\n  x-other: true\n  7: \"seven\"\n", {}},
      {"httpHeaders:\n  X-New: \"  v  \"\n", {{"x-new", "  v  "}}},
      {"httpHeaders:\n  x-a: one\n  X-A: two\n", {{"x-a", "two"}}},  // the later one wins
      {"httpHeaders:\n  x-a: one\n  X-A: \"\"\n", {}},
      {"httpHeaders:\n", {}},
      {"httpHeaders: \"x-frame-options: SAMEORIGIN\"\n", {}},
      {"httpHeaders:\n  cache-control: \"private\"\n", {{"cache-control", "private"}}},
  };
  for (const auto& c : cases) {
    SetHeaders::Map expected = defaults();
    for (const auto& [name, value] : c.changes) {
      if (value)
        expected[name] = *value;
      else
        expected.erase(name);
    }
    EXPECT_EQ(SetHeaders::from_config(store_of(c.yaml)).headers(), expected) << c.yaml;
  }
}

TEST(SetHeaders, EntriesThatAreNoHeaderFieldsAreSkippedWithAWarning) {
  struct Case {
    const char* yaml;
    const char* warning;  // nullptr: accepted as the entry below
    const char* name = nullptr;
    const char* value = nullptr;
  } cases[] = {
      {"httpHeaders:\n  x-frame-options: \"SAMEORIGIN\\r\\nSet-Cookie: a=b\"\n",
       "WARN tovek::http::set_headers: Skipping configured response header \"x-frame-options\": its value "
       "holds a control character."},
      {"httpHeaders:\n  content-security-policy: |\n    default-src 'none'\n",  // a block keeps its LF
       "WARN tovek::http::set_headers: Skipping configured response header \"content-security-policy\": its "
       "value holds a control character."},
      {"httpHeaders:\n  x-frame-options: \"a\\0b\"\n", "WARN tovek::http::set_headers: Skipping configured "
                                                       "response header \"x-frame-options\": its value holds a "
                                                       "control character."},
      {"httpHeaders:\n  x-frame-options: \"a\\x7fb\"\n", "WARN tovek::http::set_headers: Skipping configured "
                                                         "response header \"x-frame-options\": its value holds "
                                                         "a control character."},
      {"httpHeaders:\n  \"X Bad\": \"v\"\n",
       "WARN tovek::http::set_headers: Skipping configured response header \"X Bad\": not a valid header name."},
      {"httpHeaders:\n  \"x-a\\nx-b\": \"v\"\n",
       "WARN tovek::http::set_headers: Skipping configured response header \"x-a\\nx-b\": not a valid header "
       "name."},
      {"httpHeaders:\n  \"x-a:\": \"v\"\n",
       "WARN tovek::http::set_headers: Skipping configured response header \"x-a:\": not a valid header name."},
      {"httpHeaders:\n  \"x-\\u00e9\": \"v\"\n",
       "WARN tovek::http::set_headers: Skipping configured response header \"x-\xc3\xa9\": not a valid header "
       "name."},
      {"httpHeaders:\n  x-frame-options: \"a\\tb\"\n", nullptr, "x-frame-options", "a\tb"},
      {"httpHeaders:\n  x-frame-options: \"caf\\u00e9\"\n", nullptr, "x-frame-options", "caf\xc3\xa9"},
      {"httpHeaders:\n  \"X-!#$%&'*+.^_`|~\": \"v\"\n", nullptr, "x-!#$%&'*+.^_`|~", "v"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    const auto m = SetHeaders::from_config(store_of(c.yaml)).headers();
    if (c.warning) {
      EXPECT_EQ(m, defaults()) << c.yaml;  // the default of that name stays
      EXPECT_TRUE(log.has(c.warning)) << c.yaml << (log.lines().empty() ? "" : log.lines().back());
    } else {
      ASSERT_TRUE(m.count(c.name)) << c.yaml;
      EXPECT_EQ(m.at(c.name), c.value) << c.yaml;
      EXPECT_EQ(log.count_containing("WARN"), 0u) << c.yaml;
    }
  }
}

TEST(SetHeaders, DebugListingCutsLongLines) {
  const std::vector<std::string> expected{"\ta: 1", "\tb: " + std::string(96, 'x'), std::string(100, 'x'),
                                         std::string(4, 'x')};
  EXPECT_EQ(SetHeaders(SetHeaders::Map{{"a", "1"}, {"b", std::string(200, 'x')}}).debug_lines(), expected);
  SetHeaders::Map accented{{"e", ""}};
  for (int i = 0; i < 120; ++i) accented["e"] += "\xc3\xa9";
  const std::vector<std::string> listing = SetHeaders(accented).debug_lines();
  // 100 characters a line, whatever their size in bytes.
  std::string line1 = "\te: ";
  for (int i = 0; i < 96; ++i) line1 += "\xc3\xa9";
  std::string line2;
  for (int i = 0; i < 24; ++i) line2 += "\xc3\xa9";
  EXPECT_EQ(listing, (std::vector<std::string>{line1, line2}));

  // Logged at DEBUG only when that level is on for the target.
  test::LogCapture log;
  SetHeaders::from_config(store_of(""));
  EXPECT_EQ(log.count_containing("DEBUG tovek::http::set_headers: Response headers from config: \n\t"), 1u);
}

using Field = std::pair<std::string, std::string>;

// The fields an answer with the fields `own` goes out with.
std::vector<Field> sent(SetHeaders hook, const std::vector<Field>& own) {
  web::FixedFields fixed;
  hook.put_fields(fixed, web::Settings{});
  web::Headers headers;
  for (const auto& [name, value] : own) headers.add(name, value);
  std::vector<Field> out;
  for (const web::Header& f : fixed.applied(headers)) out.emplace_back(f.name, f.value);
  return out;
}

bool is_cache_control(const Field& f) { return text::iequals(f.first, CACHE_CONTROL); }

TEST(SetHeaders, TheFieldsOfEveryAnswer) {
  const SetHeaders h = SetHeaders::from_config(store_of(""));
  const auto page = sent(h, {{"Content-Type", "text/html; charset=utf-8"}, {"X-Frame-Options", "SAMEORIGIN"}});
  ASSERT_EQ(page.size(), 9u);
  EXPECT_EQ(page[0], Field("Content-Type", "text/html; charset=utf-8"));
  EXPECT_EQ(page[1], Field("X-Frame-Options", "DENY"));  // replaced in its place
  EXPECT_EQ(page[8], Field("cache-control", FALLBACK_CACHE_CONTROL));

  const auto file = sent(h, {{"Cache-Control", "public"}});
  EXPECT_EQ(file[0], Field("Cache-Control", "public"));  // the route's own policy stays
  EXPECT_EQ(std::count_if(file.begin(), file.end(), is_cache_control), 1);

  const SetHeaders configured = SetHeaders::from_config(store_of("httpHeaders:\n  Cache-Control: \"no-cache\"\n"));
  for (const auto& own : {std::vector<Field>{{"Cache-Control", "public"}}, std::vector<Field>{}}) {
    const auto out = sent(configured, own);  // wins everywhere
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Field& f) { return f.second == "no-cache"; }), 1);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), is_cache_control), 1);
  }
}

}  // namespace
}  // namespace tovek::http
