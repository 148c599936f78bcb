// The `oidc` section: OIDC off, each malformed shape with its fixed error text, and the record.
#include <gtest/gtest.h>

#include "config/config_test_support.hpp"
#include "http/oidc/oidc_config.hpp"

namespace tovek::http::oidc {
namespace {

// The reading of `yaml` as one line: "off", "error: <text>", or the record's fields.
std::string read(const std::string& yaml) {
  // The result has three levels: an error, a success that holds nothing, and a record. They must
  // be tested in this order, since each test makes the next dereference valid.
  auto store = config::test::store_of(yaml);
  auto c = OIDCConfig::from_config(store);
  if (!c) return "error: " + c.error().message();
  if (!*c) return "off";
  std::string out = (*c)->issuer + " | " + (*c)->client_id + " | " + (*c)->client_secret + " |";
  for (const auto& u : (*c)->redirect_uris) out += " " + u;
  // Optional parts are added only when set, so an expected line without "vault" also proves that
  // federated login stayed off.
  if ((*c)->federated_login) out += " | vault " + (*c)->federated_login->vault_scope + " " + (*c)->federated_login->vault_aud;
  out += (*c)->backchannel_logout_enabled ? " | backchannel" : "";
  return out;
}

// Indented by two spaces to fit under "oidc:" after an issuer line.
const std::string CLIENT = "  client:\n    client_id: web\n    client_secret: s3cret\n    redirect_uris: [\"https://t/login/callback\"]\n";
// Built from CLIENT, which must stay defined above it because these strings are initialised in
// file order. It ends with a line feed, so a case can append further keys of the section.
const std::string GOOD = "oidc:\n  issuer: https://idp\n" + CLIENT;

// The first bad field decides the error, in the order issuer, client, client_id, client_secret,
// redirect_uris. An empty client is itself missing, while the scalar "web" is present and fails
// one step later, at client_id. Types are strict: 123 is no client_id, but the quoted "123" is.
TEST(OidcConfig, EveryShapeOfTheSection) {
  // Some shapes are tolerated. Entries of redirect_uris that are not strings are dropped, so [1,
  // two URLs] keeps two and [1, {a: b}] counts as empty. An empty federated_login is off, but half
  // of one is an error. A backchannel flag that is no real boolean, such as "true" in quotes,
  // reads as off, and an empty issuer string is accepted.
  struct Case {
    std::string yaml;
    std::string expected;
  } cases[] = {
      {"port: 9443\n", "off"},
      {"oidc:\n", "error: Failed to get oidc:issuer."},
      {"oidc: 5\n", "error: Failed to get oidc:issuer."},
      {"oidc:\n  issuer: 7\n" + CLIENT, "error: Failed to get oidc:issuer."},
      {"oidc:\n  issuer: https://idp\n", "error: Failed to get oidc:client."},
      {"oidc:\n  issuer: https://idp\n  client:\n", "error: Failed to get oidc:client."},
      {"oidc:\n  issuer: https://idp\n  client: web\n", "error: Failed to get oidc:client:client_id."},
      {"oidc:\n  issuer: https://idp\n  client:\n    client_id: 123\n", "error: Failed to get oidc:client:client_id."},
      {"oidc:\n  issuer: https://idp\n  client:\n    client_id: web\n    client_secret: true\n",
       "error: Failed to get oidc:client:client_secret."},
      {"oidc:\n  issuer: https://idp\n  client:\n    client_id: web\n    client_secret: s\n    redirect_uris: https://t/cb\n",
       "error: Failed to get oidc:client:redirect_uris."},
      {"oidc:\n  issuer: https://idp\n  client:\n    client_id: web\n    client_secret: s\n    redirect_uris: []\n",
       "error: oidc::client::redirect_uris is empty"},
      {"oidc:\n  issuer: https://idp\n  client:\n    client_id: web\n    client_secret: s\n    redirect_uris: [1, {a: b}]\n",
       "error: oidc::client::redirect_uris is empty"},
      {"oidc:\n  issuer: https://idp\n  client:\n    client_id: \"123\"\n    client_secret: s\n"
       "    redirect_uris: [1, \"https://t/login/callback\", \"https://t/logout/callback\"]\n",
       "https://idp | 123 | s | https://t/login/callback https://t/logout/callback"},
      {GOOD + "  federated_login:\n", "https://idp | web | s3cret | https://t/login/callback"},
      {GOOD + "  federated_login:\n    vault_scope: vault\n", "error: Failed to get oidc:federated_login:vault_aud."},
      {GOOD + "  federated_login:\n    vault_aud: v\n", "error: Failed to get oidc:federated_login:vault_scope."},
      {GOOD + "  federated_login:\n    vault_scope: vault\n    vault_aud: https://vault\n",
       "https://idp | web | s3cret | https://t/login/callback | vault vault https://vault"},
      {GOOD + "  backchannel_logout:\n    enabled: \"true\"\n", "https://idp | web | s3cret | https://t/login/callback"},
      {GOOD + "  backchannel_logout: true\n", "https://idp | web | s3cret | https://t/login/callback"},
      {GOOD + "  backchannel_logout:\n    enabled: true\n",
       "https://idp | web | s3cret | https://t/login/callback | backchannel"},
      {"oidc:\n  issuer: \"\"\n" + CLIENT, " | web | s3cret | https://t/login/callback"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.yaml), c.expected) << c.yaml;
}

}  // namespace
}  // namespace tovek::http::oidc
