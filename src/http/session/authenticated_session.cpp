#include "http/session/authenticated_session.hpp"

#include <chrono>
#include <utility>

#include "http/session/ltpa_road.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "web/request.hpp"

namespace tovek::http::session {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::session";

// The first and the last second that an HTTP date of the cookie can name: years -9999 to 9999.
constexpr int64_t EARLIEST_EXPIRES = -377705203200;
constexpr int64_t LATEST_EXPIRES = 253402300799;
constexpr std::chrono::seconds FALLBACK_MAX_AGE{86400};

// The request-local slot of the resolution; present once the request's session was resolved, also
// when it found none.
struct ResolutionSlot {
  std::optional<Resolution> resolution;
};

web::SameSite cookie_same_site(SameSite s) {
  switch (s) {
    case SameSite::Strict: return web::SameSite::Strict;
    case SameSite::Lax: return web::SameSite::Lax;
    case SameSite::None: break;
  }
  return web::SameSite::None;
}

// The session-cookie road: none when the cookie is absent, does not open, does not parse or names
// no live session; a nonce mismatch is logged and also answers none (the caller then stops).
struct CookieRoad {
  std::optional<Resolution> resolution;
  bool mismatch = false;
};

CookieRoad cookie_road(web::Request& req, StoreType& store) {
  auto value = req.cookies().get_private(SESSION_COOKIE);
  if (!value) return {};
  auto id = SessionID::parse(*value);
  if (!id) return {};
  uint64_t stored = 0;
  SharedSessionState state;
  {
    auto cache = store.write();
    SharedSessionState* found = cache->get(id->uuid);
    if (!found) return {};
    state = *found;
    stored = state->read()->nonce;  // store first, then the session's state
  }
  if (stored != id->nonce) {
    TLOG_ERROR(LOG_TARGET, "Error serving request, session error.");
    TLOG_DEBUG(LOG_TARGET, "Error serving request, session error: NonceMismatch({}, {})", stored, id->nonce);
    return {std::nullopt, true};
  }
  return {Resolution{*id, std::move(state)}, false};
}

}  // namespace

bool is_local_return_url(std::string_view url) {
  // Every session keeps its return URL until the login ends: a bound on each keeps the store's
  // memory bounded by its entry count. No page of this server needs a longer one.
  constexpr std::size_t MAX_RETURN_URL = 8 * 1024;
  if (url.empty() || url.front() != '/' || url.size() > MAX_RETURN_URL) return false;
  // Browsers drop tabs and line breaks from a Location, so "/\t/host" would lead off the site.
  if (text::has_control(url)) return false;
  return url.size() == 1 || (url[1] != '/' && url[1] != '\\');
}

web::Task<std::optional<Resolution>> resolve_session(web::Request& req, StoreType& store) {
  if (auto* slot = req.local_if<ResolutionSlot>()) co_return slot->resolution;
  CookieRoad road = cookie_road(req, store);
  std::optional<Resolution> resolution = std::move(road.resolution);
  if (!resolution && !road.mismatch) resolution = co_await ltpa_session(req);
  req.local<ResolutionSlot>([&] { return ResolutionSlot{resolution}; });
  co_return resolution;
}

web::Task<web::Outcome<AuthenticatedSession>> AuthenticatedSession::from_request(web::Request& req) {
  auto store = req.state<StoreType>();
  if (!store) co_return web::error(web::status::InternalServerError);
  auto settings = req.state<SessionConfig>();
  if (!settings) co_return web::error(web::status::InternalServerError);
  auto resolution = co_await resolve_session(req, *store);
  if (!resolution) co_return web::forward(web::status::Ok);
  co_return AuthenticatedSession(req, settings, store, std::move(resolution->state),
                                 resolution->id.uuid, resolution->id.nonce);
}

AuthenticatedSession::AuthenticatedSession(web::Request& req, const SessionConfig* settings, StoreType* store,
                                           SharedSessionState state, Uuid uuid,
                                           uint64_t initial_nonce)
    : request_(&req),
      settings_(settings),
      store_(store),
      state_(std::move(state)),
      uuid_(uuid),
      initial_nonce_(initial_nonce) {}

AuthenticatedSession::AuthenticatedSession(AuthenticatedSession&& other) noexcept
    : request_(std::exchange(other.request_, nullptr)),
      settings_(other.settings_),
      store_(other.store_),
      state_(std::move(other.state_)),
      logged_in_(other.logged_in_),
      uuid_(other.uuid_),
      initial_nonce_(other.initial_nonce_) {}

AuthenticatedSession::~AuthenticatedSession() { release(); }

void AuthenticatedSession::release() {
  if (!request_) return;
  web::Request& req = *std::exchange(request_, nullptr);
  const uint64_t stored = state_->read()->nonce;
  if (!logged_in_) {
    // The removal uses the path the cookie was written with: a browser keeps a cookie of another
    // path as a separate one.
    req.cookies().remove(SESSION_COOKIE, settings_->path);
    remove_session(*store_, uuid_);
    return;
  }
  if (stored == initial_nonce_) return;
  req.cookies().add_private(session_cookie(*settings_, SessionID{uuid_, stored}));
}

web::Cookie session_cookie(const SessionConfig& settings, const SessionID& id) {
  web::Cookie c;
  c.name = std::string(SESSION_COOKIE);
  c.value = id.to_json();
  c.path = settings.path;
  c.http_only = settings.http_only;
  c.secure = settings.secure;
  c.same_site = cookie_same_site(settings.same_site);
  if (settings.max_age) {
    c.max_age = std::chrono::seconds(*settings.max_age);  // the jar adds Expires a week ahead
  } else if (settings.expires) {
    if (*settings.expires >= EARLIEST_EXPIRES && *settings.expires <= LATEST_EXPIRES) {
      c.expires = std::chrono::sys_seconds(std::chrono::seconds(*settings.expires));
    } else {
      TLOG_ERROR(LOG_TARGET, "Failed to parse expires value, using default.");
      TLOG_DEBUG(LOG_TARGET, "Failed to parse expires value: {} is not a date between the years -9999 and 9999",
                 *settings.expires);
      c.max_age = FALLBACK_MAX_AGE;
    }
  } else {
    c.expires = web::SessionExpiry{};
  }
  return c;
}

std::string AuthenticatedSession::user() const { return state_->read()->user; }
std::optional<std::string> AuthenticatedSession::home_server_cn() const { return state_->read()->home_server_cn; }
std::optional<std::string> AuthenticatedSession::saml_name_id() const { return state_->read()->saml_name_id; }

web::Outcome<web::Response> AuthenticatedSession::redirect_to_return_url() {
  auto state = state_->write();
  std::optional<std::string> stored = std::exchange(state->return_url, std::nullopt);
  std::string url = stored && is_local_return_url(*stored) ? std::move(*stored) : std::string("/tovek/");
  TLOG_DEBUG(LOG_TARGET, "Redirect to return url: {}", url);
  return web::redirect_found(url);
}

}  // namespace tovek::http::session
