#pragma once
// An application with the "Session Store" hook, the page templates and the routes under test,
// answering requests in memory; sessions are put straight into its store and their cookies sealed
// with its key.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/app_fixture.hpp"
#include "http/session/authenticated_session.hpp"
#include "http/session/session_store_hook.hpp"

namespace tovek::test {

class SessionApp {
 public:
  // `hook`: false leaves the session objects out of the shared state.
  SessionApp(std::vector<std::pair<std::string, std::vector<web::Route>>> mounts,
             http::session::SessionConfig config = {}, bool hook = true,
             const std::function<void(web::App&)>& configure = {})
      : settings_(std::make_shared<const http::session::SessionConfig>(std::move(config))),
        store_(http::session::make_session_store(*settings_)),
        oidc_(http::session::make_oidc_session_map(*settings_)) {
    web::Settings web_settings;
    web_settings.secret_key.fill(0x5a);
    key_ = web::CookieKey::derive(web_settings.secret_key);
    web::App app(std::move(web_settings));
    for (auto& [base, routes] : mounts) app.mount(base, std::move(routes));
    add_error_pages(app);
    app.register_catcher("/", web::status::Unauthorized, http::templates::unauthorized);
    if (hook) app.attach(std::make_shared<http::session::SessionStoreHook>(settings_, store_, oidc_));
    if (configure) configure(app);
    auto server = run_task(io_, std::move(app).prepare());
    if (!server) ADD_FAILURE() << server.error().report();
    server_.emplace(std::move(*server));
  }

  // Stores a session for `user` and answers the cookie header that names it.
  std::string login(const std::string& user, std::optional<std::string> home = "Mail1/Example",
                    std::optional<std::string> return_url = std::nullopt, uint64_t nonce = 0) {
    const auto uuid = http::session::Uuid::new_v7();
    auto state = std::make_shared<http::session::SessionState>(
        http::session::TovekSessionState{user, std::nullopt, std::move(home), std::move(return_url), nonce, {}});
    http::session::insert_session(*store_, uuid, std::move(state));
    last_uuid_ = uuid;
    return cookie_for(http::session::SessionID{uuid, nonce}.to_json());
  }
  std::string cookie_for(const std::string& json) const { return "session=" + key_.seal("session", json); }

  web::Response get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(web::Request::make(web::Method::Get, target, std::move(headers)));
  }
  web::Response post(std::string_view target, std::string content_type, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", std::move(content_type));
    return send(web::Request::make(web::Method::Post, target, std::move(headers), std::move(body)));
  }
  web::Response send(web::Request req) { return run_task(io_, server_->respond(req)); }

  http::session::StoreType& store() { return *store_; }
  const http::session::Uuid& last_uuid() const { return last_uuid_; }
  const web::CookieKey& key() const { return key_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<const http::session::SessionConfig> settings_;
  std::shared_ptr<http::session::StoreType> store_;
  std::shared_ptr<http::session::OidcSessionToAuthSessionUuidsType> oidc_;
  web::CookieKey key_;
  std::optional<web::Server> server_;
  http::session::Uuid last_uuid_;
};

// The Set-Cookie values of an answer.
inline std::vector<std::string> set_cookies(const web::Response& res) {
  std::vector<std::string> out;
  for (std::string_view v : res.headers().get_all("Set-Cookie")) out.emplace_back(v);
  return out;
}

// A route of `name` at `uri` whose handler is `fn`.
inline web::Route route_of(std::string name, std::string uri, web::Handler fn, std::optional<int> rank = std::nullopt,
                           web::Method method = web::Method::Get) {
  return web::Route{.name = std::move(name), .method = method, .uri = std::move(uri), .rank = rank,
                    .format = std::nullopt, .handler = std::move(fn)};
}

// Probes of the session guard: the session's user, and the answer of a fallback route that a
// request without a session falls through to.
inline web::Task<web::Outcome<web::Response>> answer_user(web::Request& req) {
  WEB_TRY(session, co_await http::session::AuthenticatedSession::from_request(req));
  co_return web::Response::text(session.user());
}
inline web::Task<web::Outcome<web::Response>> answer_no_session(web::Request&) {
  co_return web::Response::text("no session");
}
// GET /who: the user's name, or "no session".
inline std::vector<web::Route> who_routes() {
  return {route_of("who", "/who", answer_user, 1), route_of("nobody", "/who", answer_no_session, 2)};
}

}  // namespace tovek::test
