// The provider's documents: the input's first line is the configured issuer (and a Cache-Control
// value), the rest a document read as discovery metadata, as a key set and as a token answer.
//
// Properties: metadata is accepted only for exactly the configured issuer, with an authorization
// endpoint and a key set address; a key set never holds more keys than the document lists.

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "http/oidc/jose.hpp"
#include "http/oidc/oidc_client.hpp"
#include "http/oidc/provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovek::http::oidc;
  const auto [first, document] = tovek::fuzz::split_line(tovek::fuzz::text(data, size));
  if (auto metadata = parse_provider_metadata(document, first)) {
    FUZZ_CHECK(metadata->issuer == first);
    FUZZ_CHECK(!metadata->authorization_endpoint.empty() && !metadata->jwks_uri.empty());
  }
  if (auto keys = JwkSet::parse(document)) {
    auto doc = nlohmann::json::parse(document, nullptr, false);
    FUZZ_CHECK(doc.is_object() && doc["keys"].is_array() && keys->size() <= doc["keys"].size());
  }
  (void)parse_token_response(HttpResponse{200, {}, std::string(document)});
  (void)parse_token_response(HttpResponse{400, {}, std::string(document)});
  (void)expires_at_from_cache_control({{"cache-control", std::string(first)}});
  return 0;
}
