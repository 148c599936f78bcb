#pragma once
// The signing keys of a registered provider, found through its discovery document and kept until
// the key set's Cache-Control max-age (at most an hour, five minutes when it names none). A token
// naming a key the set lacks has the set fetched again at once (the provider rotated its keys),
// but such fetches happen at most every 30 seconds, so that forged tokens cannot make the
// platform fetch on every request.

#include <cjose/cjose.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace jurix::oidc {

struct SigningKey {
  std::shared_ptr<cjose_jwk_t> jwk;
  std::optional<std::string> kid;
};

struct KeySet {
  std::vector<SigningKey> keys;
  std::vector<std::string> algorithms;  // the asymmetric ones the provider signs ID tokens with
};

enum class Refetch { No, IfAllowed };

// The provider's keys; an error text when discovery or the key set fails.
tl::expected<std::shared_ptr<const KeySet>, std::string> provider_keys(const std::string& issuer, Refetch refetch);
// Forgets every cached key set (tests).
void clear_provider_keys();

}  // namespace jurix::oidc
