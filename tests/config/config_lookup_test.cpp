// Key paths: the user's value wins wherever the user's file has the path, only a missing entry
// falls back to the defaults, and the errors name the path up to the component that failed.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace tovek::config {
namespace {

using test::describe;
using test::store_of;

TEST(ConfigLookup, UserValuesDefaultsAndErrors) {
  struct Case {
    const char* user;
    const char* path;
    const char* expected;
  } cases[] = {
      // The user wins at any depth, also with null or a value of another kind.
      {"port: 8443", "port", "int 8443"},
      {"port:", "port", "null"},
      {"port: \"8443\"", "port", "str \"8443\""},
      {"cache: {oidc: {size: 500}}", "cache:oidc:size", "int 500"},
      {"cache: {oidc: {size: ~}}", "cache:oidc:size", "null"},
      // A partial section falls back key by key.
      {"cache: {oidc: {size: 500}}", "cache:oidc:lifespan", "int 600"},
      {"cache: {ini: {size: 5}}", "cache:oidc:size", "int 10000"},
      {"cache: {ini: {size: 5}}", "cache:ini:size", "int 5"},
      // A scalar or null where a section is expected breaks the path; the defaults are not asked.
      {"cache: 5", "cache:oidc:size", "error: Path traversal error: cache:oidc"},
      {"cache: {oidc: }", "cache:oidc:size", "error: Path traversal error: cache:oidc:size"},
      {"cache: [1]", "cache:oidc", "error: Path traversal error: cache:oidc"},
      // Neither mapping has it: the path up to the first component that is missing.
      {"", "nope:x", "error: No config entry found for: nope"},
      {"", "cache:nope:size", "error: No config entry found for: cache:nope"},
      {"", "port:x", "error: Path traversal error: port:x"},
      // Missing in the user's section falls back to the defaults, whose null users breaks the path.
      {"users: {alice: s1}", "users:bob", "error: Path traversal error: users:bob"},
      // Keys match exactly, and only string keys match.
      {"Httpport: 1\nhttpport: 2", "httpPort", "int 9080"},
      {"1: one", "1", "error: No config entry found for: 1"},
      {"\"1\": one", "1", "str \"one\""},
      {"true: yes", "true", "error: No config entry found for: true"},
      // No escaping: every ':' splits, and an empty component is the empty key.
      {"a: {\"\": x}", "a:", "str \"x\""},
      {"\"a:b\": 1", "a:b", "error: No config entry found for: a"},
      // A duplicate key: the first one counts.
      {"port: 1\nport: 2", "port", "int 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "user: " << c.user << " path: " << c.path);
    ConfigStore store = store_of(c.user);
    EXPECT_EQ(describe(config_get(store, c.path)), c.expected);
  }
}

TEST(ConfigLookup, LookupInOneMappingHasNoFallback) {
  ConfigStore store = store_of("cache: {ini: {size: 5}}");
  EXPECT_EQ(describe(config_lookup(store.user(), "cache:oidc:size")),
            "error: No config entry found for: cache:oidc");
  EXPECT_EQ(describe(config_lookup(store.defaults(), "cache:oidc:size")), "int 10000");
}

TEST(ConfigLookup, TypedReadersGiveNothingForWrongKindsAndBrokenPaths) {
  ConfigStore store = store_of(
      "port: \"8443\"\ntrustProxy: \"true\"\nsession: {secure: yes, path: /app}\nhost:\ncache: 5\n");
  EXPECT_EQ(get_int(store, "httpPort"), 9080);
  EXPECT_EQ(get_int(store, "port"), std::nullopt);
  EXPECT_EQ(get_string(store, "port"), "8443");
  EXPECT_EQ(get_bool(store, "trustProxy"), std::nullopt);
  EXPECT_EQ(get_bool(store, "force_default_mail_servers"), false);
  EXPECT_EQ(get_bool(store, "session:secure"), std::nullopt);
  EXPECT_EQ(get_string(store, "session:path"), "/app");
  EXPECT_EQ(get_string(store, "session:sameSite"), "none");
  EXPECT_EQ(get_string(store, "host"), std::nullopt);
  EXPECT_EQ(get_int(store, "cache:oidc:size"), std::nullopt);
  EXPECT_EQ(get_int(store, "no:such:key"), std::nullopt);
}

TEST(ConfigError, DisplayAndDebugForms) {
  using K = ConfigError::Kind;
  struct Case {
    ConfigError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {{K::NumberOfYamlDocuments, {}, 2}, "Expected 1 yaml document, found 2.", "NumberOfYamlDocuments(2)"},
      {{K::MissingEntry, "cache:x"}, "No config entry found for: cache:x", "MissingEntry(\"cache:x\")"},
      {{K::PathTraversalError, "cache:oidc"}, "Path traversal error: cache:oidc",
       "PathTraversalError(\"cache:oidc\")"},
      {{K::ValueTypeError, "port"}, "Unexpected value type at: port", "ValueTypeError(\"port\")"},
      {{K::Unconfigured, {}},
       "The configuration was not found in the web server's shared application state.", "Unconfigured"},
      {{K::CertsNotFound, "a\"b"}, "Certificates not found for host: a\"b", "CertsNotFound(\"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.boxed().message(), c.display);
  }
}

}  // namespace
}  // namespace tovek::config
