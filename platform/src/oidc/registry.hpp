#pragma once
// The OIDC providers registered with SECAddOIDCProvider, for the life of the process: a provider
// is known by its issuer URL and the client registered with it. The client secret is kept for the
// platform's own use and never written anywhere.

#include <optional>
#include <string>

namespace jurix::oidc {

struct Provider {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string scope;
};

// Registers `p`, replacing an earlier registration of the same issuer and client.
void add_provider(Provider p);
bool has_provider(const std::string& issuer, const std::string& client_id);
// Forgets every registration (tests).
void clear_providers();

}  // namespace jurix::oidc
