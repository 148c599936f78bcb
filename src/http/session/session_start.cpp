/*
 * Turns a resolved person into a stored session and a redirect. login_lookup resolves the entered
 * name and passes the person to start_auth_session, which settles the return URL, has
 * create_auth_session store the session, and then makes a short-lived handle that writes the
 * cookie. create_auth_session picks the home server from the person or the configured defaults,
 * and for an OIDC login also files the new uuid under the provider's session id. The store and the
 * OIDC map come from the request's shared state and are locked one after the other, never
 * together.
 */
#include "http/session/session_start.hpp"

#include <random>
#include <utility>

#include "japi/japi.hpp"
#include "log/log.hpp"
#include "pelmar/person_lookup.hpp"
#include "util/utf8.hpp"
#include "web/request.hpp"

namespace tovek::http::session {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::session";
// Used by login_lookup alone; the other steps log under LOG_TARGET.
constexpr std::string_view FORM_TARGET = "tovek::http::templates";

// Needs n of at least 1, since the distribution includes both ends: n = 3 gives 0, 1 or 2. Each
// thread seeds its own generator on first use, so no lock is needed.
std::size_t random_index(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

config::ConfigError value_type_error(std::string path) {
  return config::ConfigError{config::ConfigError::Kind::ValueTypeError, std::move(path)};
}

// A failure is logged and answered as none, which does not stop the login: the session is then
// stored without a home server.
std::optional<std::string> default_server_for(const config::ConfigStore& store, const Person& person) {
  auto server = get_default_mail_server(store);
  if (!server) {
    TLOG_ERROR(LOG_TARGET, "Failed to get default server.");
    TLOG_DEBUG(LOG_TARGET, "Failed to get default server: {}", server.error().debug());
    return std::nullopt;
  }
  TLOG_TRACE(LOG_TARGET, "using default server: {} for: {}", *server, person.user);
  return std::move(*server);
}

}  // namespace

Expected<std::string, config::ConfigError> get_default_mail_server(const config::ConfigStore& store,
                                                                   std::size_t (*pick)(std::size_t)) {
  constexpr std::string_view KEY = "defaultMailServers";
  auto value = config::config_lookup(store.user(), KEY);
  // Only a missing entry falls back to the built-in list; any other lookup error in the user's
  // settings is kept and refused below.
  if (!value && value.error().kind == config::ConfigError::Kind::MissingEntry)
    value = config::config_lookup(store.defaults(), KEY);
  if (!value) {
    TLOG_DEBUG(LOG_TARGET, "Error getting defaultMailServers {}", value.error().display());
    return make_unexpected(value_type_error(std::string(KEY)));
  }
  const config::Value::Sequence* list = (*value)->as_sequence();
  if (!list) return make_unexpected(value_type_error(std::string(KEY)));
  // Must come before the pick: with a size of 0, n - 1 in random_index would wrap round to the
  // largest size_t.
  if (list->empty()) return make_unexpected(config::ConfigError{config::ConfigError::Kind::MissingEntry, std::string(KEY)});
  const std::size_t i = (pick ? pick : random_index)(list->size());
  if (const std::string* server = (*list)[i].as_string()) return *server;
  // The path names the chosen entry, so a number at index 1 is reported as
  // "defaultMailServers[1]". Other entries are not checked, so the error appears only when the
  // pick lands on a bad one.
  return make_unexpected(value_type_error(std::string(KEY) + "[" + std::to_string(i) + "]"));
}

std::optional<std::string> choose_home_server(const config::ConfigStore& store, const Person& person) {
  if (config::get_bool(store, "force_default_mail_servers").value_or(false)) {
    TLOG_DEBUG(LOG_TARGET, "force_default_mail_servers = true");
    return default_server_for(store, person);
  }
  // A view into the person's text, hence the copy on return. A name of nothing but white space
  // trims to empty and takes the default.
  const std::string_view mail_server = utf8::trim_white_space(person.mail_server);
  if (!mail_server.empty()) return std::string(mail_server);
  return default_server_for(store, person);
}

std::optional<Resolution> create_auth_session(web::Request& req, const Person& person,
                                              std::optional<std::string> return_url,
                                              std::optional<std::string> saml_name_id,
                                              std::optional<oidc::TovekOIDCSession> oidc_session) {
  auto home_server = choose_home_server(config::config(), person);
  std::optional<std::string> oidc_session_id;
  // Copied out now because oidc_session is moved into the state below, while the id is still
  // needed to file the uuid.
  if (oidc_session) oidc_session_id = oidc_session->session_id;
  auto state = std::make_shared<SessionState>(TovekSessionState{person.user, std::move(saml_name_id),
                                                                std::move(home_server), std::move(return_url), 0,
                                                                std::move(oidc_session)});
  const Uuid uuid = Uuid::new_v7();

  auto store = req.state<StoreType>();
  if (!store) return std::nullopt;
  // Passes a copy of the pointer, so the store's entry and the returned Resolution share one
  // state.
  insert_session(*store, uuid, state);

  if (oidc_session_id) {
    auto map = req.state<OidcSessionToAuthSessionUuidsType>();
    if (!map) return std::nullopt;
    auto sessions = map->write();  // the store's lock is released by now
    // One provider session can start several of ours: a first login files {u1}, a second under the
    // same id makes it {u1, u2}. Inserting again would replace the list and lose u1.
    if (std::vector<Uuid>* uuids = sessions->get(*oidc_session_id))
      uuids->push_back(uuid);
    else
      sessions->insert(*oidc_session_id, {uuid});
  }
  return Resolution{SessionID{uuid, 1}, std::move(state)};
}

web::Outcome<web::Response> start_auth_session(const UnauthenticatedSession& unauth, const Person& person,
                                               std::optional<std::string> return_url,
                                               std::optional<std::string> saml_name_id,
                                               std::optional<oidc::TovekOIDCSession> oidc_session) {
  std::string url = return_url && is_local_return_url(*return_url) ? std::move(*return_url)
                                                                    : std::string(DEFAULT_RETURN_URL);
  auto session = create_auth_session(*unauth.request, person, std::move(url), std::move(saml_name_id),
                                     std::move(oidc_session));
  if (!session) {
    TLOG_ERROR(LOG_TARGET, "Session store not configured.");
    return web::error(web::status::InternalServerError);
  }
  {
    // Released at once: the stored nonce 0 differs from the 1 it starts with, so it writes the cookie.
    AuthenticatedSession handle(*unauth.request, unauth.settings, unauth.store, std::move(session->state),
                                session->id.uuid, session->id.nonce);
  }
  // The return URL is only stored in the session; the redirect goes to "/login" whatever it was.
  return web::redirect_found("/login");
}

// The two texts are taken by value so that they live in the coroutine's frame across the lookup.
// unauth is a reference, so it and its request must outlive the task.
web::Task<web::Outcome<web::Response>> login_lookup(std::string user_id, std::string return_url,
                                                    const UnauthenticatedSession& unauth) {
  auto person = co_await pelmar::lookup_person(japi::string_to_jmbcs(user_id));
  if (!person) {
    TLOG_ERROR(FORM_TARGET, "Name lookup failed.");
    TLOG_DEBUG(FORM_TARGET, "Name lookup failed: {}", person.error().text());
    co_return web::redirect_found("/login");
  }
  std::optional<std::string> url;
  if (!return_url.empty()) url = std::move(return_url);
  co_return start_auth_session(unauth, *person, std::move(url), std::nullopt, std::nullopt);
}

}  // namespace tovek::http::session
