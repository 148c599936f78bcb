#pragma once
// A web application built of the routes under test and the application's error handlers, answering
// requests in memory through the framework's whole pipeline, without sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/http.hpp"
#include "http/session/session_store_hook.hpp"
#include "http/static_files.hpp"
#include "http/templates/error_pages.hpp"
#include "http/templates/templates.hpp"
#include "web/web.hpp"
#include "web/web_fixture.hpp"

namespace tovek::test {

template <class T>
web::Task<void> store_result(web::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` to its end on `io` from the calling thread.
template <class T>
T run_task(boost::asio::io_context& io, web::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, store_result(std::move(task), &result), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The routes that need no session, as the application mounts them on both listeners, and a
// stand-in for an explicitly ranked route (the client file server under "/tovek/").
inline std::vector<web::Route> site_root_routes() {
  return {http::root_path_redirect(), http::old_jurix_link_redirect(), http::static_files::route(),
          http::nowhere()};
}
inline web::Route ranked_client_files() {
  return web::Route{.name = "client_files", .method = web::Method::Get, .uri = "/<path..>", .rank = 10,
                    .format = std::nullopt, .handler = [](web::Request&) -> web::Task<web::Outcome<web::Response>> {
                      co_return web::Response::text("client file");
                    }};
}

// The application's page templates and its error pages for 404 and 500, as every app of the
// server has them.
inline void add_error_pages(web::App& app) {
  app.manage(http::templates::register_templates().value());
  app.register_catcher("/", web::status::NotFound, http::templates::not_found);
  app.register_catcher("/", web::status::InternalServerError, http::templates::internal_error);
}

// The "Session Store" hook with a store of its own and no sessions in it.
inline void attach_empty_session_store(web::App& app) {
  auto settings = std::make_shared<const http::session::SessionConfig>();
  app.attach(std::make_shared<http::session::SessionStoreHook>(settings, http::session::make_session_store(*settings),
                                                               http::session::make_oidc_session_map(*settings)));
}

class TestApp {
 public:
  // The application of both listeners; with `http_config`, the plain-HTTP one, which also has the
  // ACME route and the catch-all redirect reading that configuration.
  explicit TestApp(const config::ConfigStore* http_config = nullptr, web::Settings settings = {}) {
    web::App app(std::move(settings));
    app.mount("/", site_root_routes());
    app.mount("/tovek/", {http::tovek_ext_id(), ranked_client_files()});
    add_error_pages(app);
    app.register_catcher("/", web::status::Unauthorized, http::templates::unauthorized);
    if (http_config) app.mount("/", {http::acme_challenge(), http::handle_http_requests(*http_config)});
    auto server = run_task(io_, std::move(app).prepare());
    if (server) {
      server_.emplace(std::move(*server));
    } else {
      ADD_FAILURE() << "prepare: " << server.error().report();
    }
  }

  web::Response send(web::Request req) { return run_task(io_, server_->respond(req)); }
  web::Response get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(web::Request::make(web::Method::Get, target, std::move(headers)));
  }
  bool ready() const { return server_.has_value(); }

 private:
  boost::asio::io_context io_;
  std::optional<web::Server> server_;
};

// The text of the page's <title>, as the error pages carry their status's name there.
inline std::string title_of(const web::Response& res) {
  const std::string body = body_of(res);
  const auto open = body.find("<title>"), close = body.find("</title>");
  if (open == std::string::npos || close == std::string::npos) return "<no title>";
  return body.substr(open + 7, close - open - 7);
}
inline std::string header_of(const web::Response& res, std::string_view name) {
  return std::string(res.header(name).value_or("<none>"));
}

}  // namespace tovek::test
