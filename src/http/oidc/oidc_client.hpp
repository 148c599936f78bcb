#pragma once
// OIDCClient: the server's one view of the OpenID provider that OIDCConfig names. It holds the
// provider client made by discovery, the provider's end-session endpoint and the time the client
// must be rebuilt by (from the Cache-Control header of the key set). setup_oidc makes it once at
// start-up; requests take copies through get_or_refresh_client, which rebuilds it when it is
// missing or expired.
//
// Includes Asio (through the lock): only for the .cpp files of the OIDC login and the server body.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/oidc/http_client.hpp"
#include "http/oidc/oidc_config.hpp"
#include "http/oidc/provider.hpp"
#include "rt/async_rw_lock.hpp"
#include "web/task.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http::oidc {

struct OIDCClient {
  std::string issuer_url;    // as configured (checked to be an absolute URL)
  std::string redirect_url;  // redirect_uris entry 0 as configured (likewise)
  std::string client_id;
  std::string client_secret;
  // The three below are replaced together by every build; all absent after a failed one.
  std::optional<ProviderClient> client;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::chrono::system_clock::time_point> expires_at;  // absent: never expires
};

// The shared client behind its asynchronous reader-writer lock, as the web applications hold it.
class OIDCClientLock : public rt::AsyncRwLocked<OIDCClient> {
 public:
  using AsyncRwLocked::AsyncRwLocked;
};

// A request's copy of the client.
struct ClientCopy {
  ProviderClient client;
  std::optional<std::string> end_session_endpoint;
};

// The time the key set may be kept until: now plus the first "max-age=" directive of the first
// Cache-Control field; nothing when there is none or it does not parse (logged).
std::optional<std::chrono::system_clock::time_point> expires_at_from_cache_control(
    const std::vector<std::pair<std::string, std::string>>& headers);

// Discovery, the key set, and a second request of the key set for its expiry. Replaces the three
// changing fields of `oidc` and answers a copy of the new provider client; nothing after a failed
// build (each failure is logged). Blocks: run it where blocking is allowed, with exclusive access.
std::optional<ProviderClient> build_oidc_client(OIDCClient& oidc);

// A copy of the client while it is there and not expired, else nothing.
std::optional<ProviderClient> check_client_expiry(const OIDCClient& oidc);

// A copy of the current client, rebuilt first (once, however many callers find it stale) when it
// is missing or expired; else the error "Failed to refresh OIDC client.".
web::Task<Expected<ClientCopy, Error>> get_or_refresh_client(OIDCClientLock& lock);

// Rebuilds the client under the write lock (after an ID token named a key the key set lacks) and
// runs `under_lock` with the new client, or nothing when the rebuild failed, before the lock goes.
web::Task<void> rebuild_client(OIDCClientLock& lock,
                              std::function<void(const std::optional<ProviderClient>&)> under_lock);

// Start-up: OIDC off (nothing), an error (the configuration's, "Failed to get issuer URL" or
// "Failed to get login redirect URL"), or the settings and the client, built once (a provider
// that cannot be reached leaves OIDC on without a provider client). With back-channel logout on,
// registers the provider with the platform. Blocks.
Expected<std::optional<std::pair<OIDCConfig, OIDCClient>>, Error> setup_oidc();

// The platform registration of algorithm step "register": SECAddOIDCProvider with the issuer as
// configured, the client id and secret and the vault scope (or ""). A failure is only logged.
void register_provider(const OIDCConfig& config);

}  // namespace tovek::http::oidc
