/*
 * Turns the `oidc` section into an OIDCConfig, or into the error for the first setting it cannot
 * use. A missing section means OIDC is off and is no error. Once the section exists, the issuer,
 * the client credentials and at least one redirect URI are required, while federated login and
 * back-channel logout may be left out. Values are copied into the result, so it does not depend on
 * the store afterwards.
 */
#include "http/oidc/oidc_config.hpp"

namespace tovek::http::oidc {
namespace {

// A null map, a missing key and a value that is not text all come back as null, so callers need
// one check and report one error for all three.
const std::string* string_at(const config::Value* map, std::string_view key) {
  const config::Value* v = map ? map->find(key) : nullptr;
  return v ? v->as_string() : nullptr;
}

// A key written with no value parses as YAML null and counts as left out, so an empty
// `federated_login:` turns the feature off instead of failing.
bool present(const config::Value* v) { return v != nullptr && !v->is_null(); }

Error fail(const char* text) { return Error(text); }

}  // namespace

Expected<std::optional<OIDCConfig>, Error> OIDCConfig::from_config(const config::ConfigStore& store) {
  auto section = config::config_get(store, "oidc");
  if (!section) return std::optional<OIDCConfig>();
  const config::Value* oidc = *section;

  OIDCConfig out;
  const std::string* issuer = string_at(oidc, "issuer");
  if (!issuer) return make_unexpected(fail("Failed to get oidc:issuer."));
  out.issuer = *issuer;

  const config::Value* client = oidc->find("client");
  if (!present(client)) return make_unexpected(fail("Failed to get oidc:client."));
  const std::string* id = string_at(client, "client_id");
  if (!id) return make_unexpected(fail("Failed to get oidc:client:client_id."));
  out.client_id = *id;
  const std::string* secret = string_at(client, "client_secret");
  if (!secret) return make_unexpected(fail("Failed to get oidc:client:client_secret."));
  out.client_secret = *secret;

  const config::Value* uris = client->find("redirect_uris");
  const config::Value::Sequence* list = uris ? uris->as_sequence() : nullptr;
  if (!list) return make_unexpected(fail("Failed to get oidc:client:redirect_uris."));
  for (const config::Value& entry : *list)
    if (const std::string* s = entry.as_string()) out.redirect_uris.push_back(*s);
  // Reached with an empty list and also with one that holds no text entry, since the loop keeps
  // text entries only.
  if (out.redirect_uris.empty()) return make_unexpected(fail("oidc::client::redirect_uris is empty"));

  const config::Value* federated = oidc->find("federated_login");
  // Once this section is present both of its keys are required; half a federated login is an
  // error.
  if (present(federated)) {
    const std::string* scope = string_at(federated, "vault_scope");
    if (!scope) return make_unexpected(fail("Failed to get oidc:federated_login:vault_scope."));
    const std::string* aud = string_at(federated, "vault_aud");
    if (!aud) return make_unexpected(fail("Failed to get oidc:federated_login:vault_aud."));
    out.federated_login = FederatedLogin{*scope, *aud};
  }

  const config::Value* backchannel = oidc->find("backchannel_logout");
  if (present(backchannel)) {
    const config::Value* enabled = backchannel->find("enabled");
    // Only a boolean true enables it; a missing key or a value of another kind leaves it off
    // without an error.
    out.backchannel_logout_enabled = enabled && enabled->as_bool() && *enabled->as_bool();
  }
  return std::optional<OIDCConfig>(std::move(out));
}

Expected<std::optional<OIDCConfig>, Error> OIDCConfig::from_config() { return from_config(config::config()); }

}  // namespace tovek::http::oidc
