// The built-in defaults: every key with its kind and value in document order, and the program
// directory put into tovekFiles whatever characters it holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace tovek::config {
namespace {

using test::describe;
using test::dump;
using test::store_of;

// Expected dump of the defaults. A mapping line gives the number of its direct entries and its
// children follow two spaces deeper, while a sequence shows only its length. So null and seq[0]
// stay distinct: servers is null, allow_hosts is an empty sequence. The literal ends with a
// newline because dump ends every entry with one.
constexpr const char* kDefaults = R"yaml(ca: null
cert: null
key: null
host: str "0.0.0.0"
port: int 9443
httpPort: int 9080
trustProxy: bool false
tovekFiles: str "/opt/tovek/tovek-files"
httpHeaders: map{7}
  strict-transport-security: str "max-age=7776000; includeSubDomains"
  x-content-type-options: str "nosniff"
  referrer-policy: str "strict-origin-when-cross-origin"
  x-frame-options: str "DENY"
  x-xss-protection: str "1; mode=block"
  permissions-policy: str "accelerometer=(), ambient-light-sensor=(), autoplay=(), battery=(), camera=(), cross-origin-isolated=(self), display-capture=(), document-domain=(), encrypted-media=(), execution-while-not-rendered=(), execution-while-out-of-viewport=(), fullscreen=(), geolocation=(self), gyroscope=(), hid=(), idle-detection=(), magnetometer=(), microphone=(), midi=(), navigation-override=(), payment=(), picture-in-picture=(), publickey-credentials-get=(), screen-wake-lock=(), serial=(), sync-xhr=(), usb=(), web-share=()"
  content-security-policy: str "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; font-src 'self' data:; frame-src 'self'"
servers: null
users: null
defaultMailServers: seq[0]
force_default_mail_servers: bool false
ltpa: map{1}
  cookieName: str "LtpaToken2"
session: map{4}
  keys: seq[0]
  sameSite: str "none"
  secret: null
  secure: bool true
tlsPoll: int 3600000
access_log: map{4}
  filter: null
  max_files: null
  dir: null
  enabled: null
allow_hosts: seq[0]
session_cache_size: int 10000
cache: map{6}
  person_lookup: map{2}
    size: int 1000
    lifespan: int 129600
  oidc: map{2}
    size: int 10000
    lifespan: int 600
  server_lookup: map{1}
    size: int 100
  ltpa_lookup: map{1}
    size: int 20
  ini: map{1}
    size: int 20
  idpcat: map{1}
    size: int 20
delay_jrpc_in_ms: int 0
)yaml";

// An empty user text leaves the defaults untouched, and store_of supplies the fixed tovekFiles
// directory. The whole dump is compared as one string, so a changed order, kind or value fails,
// and a new default needs a line here.
TEST(DefaultDocument, EveryKeyKindAndValueInOrder) {
  ConfigStore store = store_of("");
  EXPECT_EQ(dump(store.defaults()), kDefaults);
}

TEST(DefaultDocument, TextShowsThePlainDirectoryAndTheOidcSample) {
  const std::string text = default_config_text("/opt/tovek/tovek-files");
  // The search spans the neighbouring lines, so it also pins that an ordinary directory is written
  // without quotes.
  EXPECT_NE(text.find("\ntrustProxy: false\ntovekFiles: /opt/tovek/tovek-files\nhttpHeaders:\n"),
            std::string::npos);
  // The oidc sample is commented out, so it is in the text but not in the mapping.
  const size_t sample = text.find("\n# oidc:\n");
  // Fatal, because the searches below start at this offset and would all fail without it.
  ASSERT_NE(sample, std::string::npos);
  // Each search starts at the sample's heading, so an earlier match elsewhere does not count; the
  // order among these lines is not checked. Most entries stop after the colon and leave the value
  // open, but enabled must be false.
  for (const char* line : {"#   issuer: ", "#   issuer_metadata_overrides:", "#     end_session_endpoint: ",
                           "#   client:", "#     client_id: ", "#     client_secret: ",
                           "#     redirect_uris:", "#   federated_login:", "#     vault_scope: ",
                           "#     vault_aud: ", "#   backchannel_logout:", "#     enabled: false\n"})
    EXPECT_NE(text.find(line, sample), std::string::npos) << line;
  EXPECT_EQ(describe(config_get(store_of(""), "oidc")), "error: No config entry found for: oidc");
}

// Without a directory argument, load_config derives it from the running program. Here that is the
// test binary, found through the /proc/self/exe link: a binary at /build/t/app would give
// /build/t/tovek-files.
TEST(DefaultDocument, TovekFilesIsBesideTheProgram) {
  auto store = load_config("");
  ASSERT_TRUE(store.has_value()) << store.error().report();
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(describe(config_get(*store, "tovekFiles")),
            "str \"" + (exe.parent_path() / "tovek-files").string() + "\"");
}

// An install directory is whatever the administrator chose; none of these may cut the value short,
// change its kind or stop the defaults from loading.
TEST(DefaultDocument, UnusualDirectoriesAreKeptWhole) {
  // Each directory holds something YAML could read as syntax: a comment after a space, a colon
  // with a space, a leading quote, an anchor, alias, tag, flow sequence or list item. The others
  // try a backslash, a line break, a tab, a non-ASCII letter and an inner space.
  for (const char* dir : {"/opt/a #1/tovek-files", "/opt/a: b/tovek-files", "'/opt/q/tovek-files",
                          "\"/opt/q\"/tovek-files", "&x/tovek-files", "*x/tovek-files", "!x/tovek-files",
                          "[a]/tovek-files", "- a/tovek-files", "/opt/back\\slash/tovek-files",
                          "/opt/new\nline/tovek-files", "/opt/tab\t/tovek-files", "/opt/caf\xc3\xa9/tovek-files",
                          "/opt/trailing /tovek-files"}) {
    SCOPED_TRACE(dir);
    auto store = load_config("", dir);
    ASSERT_TRUE(store.has_value()) << store.error().report();
    const Value* value = store->defaults().find("tovekFiles");
    ASSERT_NE(value, nullptr);
    // The kind is checked before the text, since a directory such as [a]/tovek-files might
    // otherwise load as something other than a string; describe then shows what it became.
    ASSERT_NE(value->as_string(), nullptr) << describe(*value);
    EXPECT_EQ(*value->as_string(), dir);
    // Counts top-level keys only, so the six entries inside cache add one. A directory that
    // spilled out of its value could add or swallow keys even when tovekFiles itself looks right.
    // This number must follow kDefaults when a top-level default is added or removed.
    EXPECT_EQ(store->defaults().as_mapping()->size(), 21u);
  }
}

}  // namespace
}  // namespace tovek::config
