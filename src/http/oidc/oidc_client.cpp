/*
 * Builds the provider client, keeps it current and hands out copies. setup_oidc checks the
 * configured URLs and makes the first client; get_or_refresh_client then returns the shared client
 * while it is valid and rebuilds it otherwise. The shared OIDCClient is read and replaced under
 * its lock, and callers work on copies after the lock is released. build_oidc_client blocks on
 * HTTP, so the coroutines run it on the blocking pool. A client's lifetime is the max-age of the
 * key set response; without one it does not expire.
 */
#include "http/oidc/oidc_client.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "http/oidc/blocking_job.hpp"
#include "japi/dyn/oidc.hpp"
#include "japi/japi.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "web/url.hpp"

namespace tovek::http::oidc {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::oidc";

using Clock = std::chrono::system_clock;

std::string utc(Clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// An unsigned 64-bit decimal number with an optional leading '+'; the texts say why not.
Expected<uint64_t, std::string> parse_u64(std::string_view text) {
  // One sign is removed: "+60" gives 60, "+" alone counts as empty, and "++60" fails at the second
  // sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return make_unexpected(std::string("cannot parse integer from empty string"));
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first other character, so "12x" would pass as 12; the loop
  // looks at the whole text. It runs before the range test, so an over-long number with a stray
  // character is reported as an invalid digit.
  for (char c : text)
    if (c < '0' || c > '9') return make_unexpected(std::string("invalid digit found in string"));
  if (ec == std::errc::result_out_of_range) return make_unexpected(std::string("number too large to fit in target type"));
  return value;
}

void warn_unless_https(std::string_view what, std::string_view url) {
  if (!is_https_or_loopback(url))
    TLOG_WARN(LOG_TARGET, "The OIDC {} {} is not an https URL: what travels there can be read and changed on the way.",
              what, url);
}

// Drops only what a build produces; the issuer, credentials and redirect URL stay, so a later call
// can build again.
void clear(OIDCClient& oidc) {
  oidc.client.reset();
  oidc.end_session_endpoint.reset();
  oidc.expires_at.reset();
}

}  // namespace

std::optional<Clock::time_point> expires_at_from_cache_control(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : headers)
    if (name == "cache-control") {
      value = v;
      break;
    }
  if (value && !text::find_not_visible_ascii(*value)) {
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.find(',');
      // For "public, max-age=3600" the first piece is "public" and the second, trimmed, is
      // "max-age=3600", which gives now plus 3600 seconds. For the last piece comma is npos and
      // substr takes all that is left.
      const std::string_view piece = text::trim(rest.substr(0, comma));
      if (piece.starts_with("max-age=")) {
        auto seconds = parse_u64(piece.substr(piece.find('=') + 1));
        if (!seconds) {
          TLOG_ERROR(LOG_TARGET, "Failed to parse max-age: {}", seconds.error());
          return std::nullopt;
        }
        // A lifetime beyond what a point in time can hold is no expiry at all.
        const auto now = Clock::now();
        const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
        // After this test the count is below room, so neither the cast nor the addition can
        // overflow.
        if (*seconds >= static_cast<uint64_t>(room)) return std::nullopt;
        return now + std::chrono::seconds(static_cast<int64_t>(*seconds));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  TLOG_DEBUG(LOG_TARGET, "Failed to find a Cache-Control header with max-age directive.");
  TLOG_TRACE(LOG_TARGET, "Cache-Control header: {}", value ? fmt::format("Some({:?})", *value) : std::string("None"));
  return std::nullopt;
}

// Replaces the state as a whole: a failed build clears the previous client, endpoint and expiry
// instead of keeping them. Once the state is shared, the caller must hold the write lock.
std::optional<ProviderClient> build_oidc_client(OIDCClient& oidc) {
  auto http = build_http_client();
  if (!http) {
    TLOG_DEBUG(LOG_TARGET, "Failed to build HTTP client: {}", http.error().report());
    clear(oidc);
    return std::nullopt;
  }
  auto discovered = ProviderClient::discover(*http, oidc.issuer_url,
                                             {oidc.client_id, oidc.client_secret, oidc.redirect_url});
  if (!discovered) {
    TLOG_DEBUG(LOG_TARGET, "Failed to get provider metadata: {}", discovered.error().report());
    clear(oidc);
    return std::nullopt;
  }
  const ProviderMetadata& metadata = discovered->metadata();
  warn_unless_https("key set", metadata.jwks_uri);
  if (metadata.token_endpoint) warn_unless_https("token endpoint", *metadata.token_endpoint);
  if (!metadata.end_session_endpoint) TLOG_DEBUG(LOG_TARGET, "Failed to get end_session_endpoint from provider metadata.");

  std::optional<Clock::time_point> expires_at;
  // The key set is fetched here for its cache headers alone. A failed request or a missing max-age
  // does not fail the build; it leaves expires_at empty, which check_client_expiry takes as
  // non-expiring.
  if (auto keys = http->get(metadata.jwks_uri); !keys) {
    TLOG_WARN(LOG_TARGET, "Failed to get jwks_uri response: {}, non-expiring OIDC client.", keys.error().report());
  } else {
    expires_at = expires_at_from_cache_control(keys->headers);
    if (!expires_at) TLOG_WARN(LOG_TARGET, "Failed to get expires_at from Cache-Control header, non-expiring OIDC client.");
  }
  TLOG_DEBUG(LOG_TARGET, "OIDC client built. Expires at: {}", expires_at ? "Some(" + utc(*expires_at) + ")" : "None");

  // metadata refers into discovered, so the endpoint is copied before the client is moved out.
  oidc.end_session_endpoint = metadata.end_session_endpoint;
  oidc.expires_at = expires_at;
  oidc.client = std::move(*discovered);
  return oidc.client;
}

std::optional<ProviderClient> check_client_expiry(const OIDCClient& oidc) {
  if (!oidc.client) {
    TLOG_DEBUG(LOG_TARGET, "OIDC client returned None.");
    return std::nullopt;
  }
  if (!oidc.expires_at) {
    TLOG_DEBUG(LOG_TARGET, "OIDC client is non-expiring.");
    return oidc.client;
  }
  // At the exact expiry time the client already counts as expired.
  if (Clock::now() < *oidc.expires_at) {
    TLOG_DEBUG(LOG_TARGET, "OIDC client is not expired.");
    return oidc.client;
  }
  TLOG_DEBUG(LOG_TARGET, "OIDC client expired.");
  return std::nullopt;
}

web::Task<Expected<ClientCopy, Error>> get_or_refresh_client(OIDCClientLock& lock) {
  TLOG_DEBUG(LOG_TARGET, "Getting or refreshing OIDC client.");
  {
    auto read = co_await lock.read();
    if (auto client = check_client_expiry(*read)) co_return ClientCopy{std::move(*client), read->end_session_endpoint};
  }
  // Another request may have rebuilt the client since the read lock went: look again under the
  // write lock. The rebuild runs on the blocking pool and owns the write lock until it is done,
  // so every other caller waits for its result (suspended, holding no thread) and one stale
  // client causes one rebuild.
  auto write = std::make_shared<std::optional<OIDCClientLock::WriteGuard>>(co_await lock.write());
  if (auto client = check_client_expiry(***write)) co_return ClientCopy{std::move(*client), (**write)->end_session_endpoint};
  auto job = [write]() -> std::optional<ClientCopy> {
    std::optional<ClientCopy> copy;
    if (auto client = build_oidc_client(***write)) copy = ClientCopy{std::move(*client), (**write)->end_session_endpoint};
    // Releases the lock as soon as the copy is taken, without waiting for the job object and its
    // captures to be destroyed.
    write->reset();
    return copy;
  };
  // The coroutine gives up its share, so the job alone keeps the guard and the lock's lifetime
  // follows the job, even if the build throws.
  write.reset();
  auto copy = co_await on_blocking_pool(std::move(job));
  if (!copy) co_return make_unexpected(Error("Failed to refresh OIDC client."));
  co_return std::move(*copy);
}

// Rebuilds without asking whether the client is still valid. under_lock receives the result, empty
// on failure, before the lock is released, so no other request has seen the new client by then.
web::Task<void> rebuild_client(OIDCClientLock& lock,
                               std::function<void(const std::optional<ProviderClient>&)> under_lock) {
  auto write = std::make_shared<std::optional<OIDCClientLock::WriteGuard>>(co_await lock.write());
  auto job = [write, under_lock = std::move(under_lock)]() {
    under_lock(build_oidc_client(***write));
    write->reset();
  };
  write.reset();
  co_await on_blocking_pool(std::move(job));
}

// Three outcomes: an error for unusable configuration, an empty optional when from_config yields
// none, and otherwise the pair, even if the first build failed.
Expected<std::optional<std::pair<OIDCConfig, OIDCClient>>, Error> setup_oidc() {
  auto config = OIDCConfig::from_config();
  if (!config) return make_unexpected(config.error());
  if (!*config) return std::optional<std::pair<OIDCConfig, OIDCClient>>();

  if (auto issuer = web::parse_absolute_uri((*config)->issuer); !issuer) {
    TLOG_DEBUG(LOG_TARGET, "Failed to get issuer URL {}", issuer.error());
    return make_unexpected(Error("Failed to get issuer URL"));
  }
  if (auto redirect = web::parse_absolute_uri((*config)->redirect_uris.front()); !redirect) {
    TLOG_DEBUG(LOG_TARGET, "Failed to get login redirect URL: {}", redirect.error());
    return make_unexpected(Error("Failed to get login redirect URL"));
  }
  warn_unless_https("issuer", (*config)->issuer);

  OIDCClient client{(*config)->issuer, (*config)->redirect_uris.front(), (*config)->client_id,
                    (*config)->client_secret, std::nullopt, std::nullopt, std::nullopt};
  (void)build_oidc_client(client);  // an unreachable provider leaves OIDC on, to be built later
  if ((*config)->backchannel_logout_enabled) register_provider(**config);
  return std::optional<std::pair<OIDCConfig, OIDCClient>>(std::in_place, std::move(**config), std::move(client));
}

// The converted strings are named locals so that their c_str pointers stay valid through the call.
// A non-zero status is only logged, and setup goes on.
void register_provider(const OIDCConfig& config) {
  const auto add = japi::dynamic::oidc::SEC_ADD_OIDC_PROVIDER();
  std::string issuer = japi::string_to_jmbcs(config.issuer);
  std::string id = japi::string_to_jmbcs(config.client_id);
  std::string secret = japi::string_to_jmbcs(config.client_secret);
  std::string scope = japi::string_to_jmbcs(config.federated_login ? config.federated_login->vault_scope : "");
  const uint16_t status = add(nullptr, nullptr, issuer.c_str(), id.c_str(), secret.c_str(), scope.c_str(), 0, 0,
                              nullptr, nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  if (status != 0)
    TLOG_WARN(LOG_TARGET, "SECAddOIDCProvider returns error code={}", japi::JurixError::from_status(status).text());
}

}  // namespace tovek::http::oidc
