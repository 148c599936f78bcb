#pragma once
// What an application shares with its server once prepared: settings, key, state, hooks, routes
// and error handlers, and the request pipeline (web/pipeline.cpp).

#include <memory>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/cookies.hpp"
#include "web/detail/router.hpp"
#include "web/fixed_fields.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace tovek::web {

struct CatcherEntry {
  std::vector<std::string> base;  // decoded segments of the mount base
  Status status;
  Catcher catcher;
};

struct App::Core {
  Settings settings;
  CookieKey key;
  SharedState state;
  std::vector<std::shared_ptr<Hook>> hooks;
  Router router;
  std::vector<CatcherEntry> catchers;
  TlsSelector tls_selector;
  bool prepared = false;

  // After prepare: the fields every answer of the pipeline gets, and the hooks of each kind, in
  // attach order.
  FixedFields fixed_fields;
  std::vector<Hook*> request_hooks;
  std::vector<Hook*> response_hooks;
  std::vector<Hook*> launch_hooks;
  std::vector<Hook*> shutdown_hooks;

  // The whole pipeline for one request whose Impl the connection filled.
  Task<Response> dispatch(Request& req, const ShutdownHandle& shutdown) const;

 private:
  // The pipeline's steps around the routing. Before it: what the request reaches through the
  // pipeline, the request hooks, the routes that match. After the answer: the deferred steps,
  // then the cookies, the response hooks and HEAD.
  void enter(Request& req, const ShutdownHandle& shutdown) const;
  Task<void> run_deferred(Request& req) const;
  void finish(Request& req, Response& res) const;
  Task<Response> catch_status(Status s, Request& req) const;
  Task<Response> answer_refusal(Declined d, Request& req) const;
  const Catcher* find_catcher(Status s, const PathSegments& path) const;
};

}  // namespace tovek::web

namespace tovek::web {
// Defined with the listener: the server of a prepared application.
Server make_server(std::shared_ptr<const App::Core> core);
}  // namespace tovek::web
