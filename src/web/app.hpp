#pragma once
// App: the builder of a web application. Mount routes, register error handlers, attach hooks and
// place shared state, then prepare() it: the start-up hooks run in attach order, the routes are
// checked for collisions and the result is a Server ready to launch.
//
//   web::App app(settings);
//   app.mount("/", root_routes()).mount("/login", login_routes());
//   app.register_catcher("/", 404, not_found);
//   app.attach(std::make_shared<AccessLogger>(enabled));
//   app.manage(std::make_shared<TemplateEngine>(...));
//   auto server = co_await std::move(app).prepare();   // Expected<Server, Error>

#include <memory>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/hook.hpp"
#include "web/route.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"
#include "web/state.hpp"
#include "web/task.hpp"
#include "web/tls.hpp"

namespace tovek::web {

class App {
 public:
  struct Core;  // what a prepared application shares with its server

  // Attaches the framework's security-header hook first.
  explicit App(Settings settings);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  // Mounts `routes` under `base`. A base that fails the checks stops the process (it is a
  // programming error: bases are fixed texts); a query in the base is dropped with a warning. A
  // route template that does not parse fails prepare().
  App& mount(std::string_view base, std::vector<Route> routes);
  // Registers the error handler for `status` at `base`; the handler of the longest base that
  // prefixes the request path (on segment boundaries) answers.
  App& register_catcher(std::string_view base, Status status, Catcher catcher);
  App& attach(std::shared_ptr<Hook> hook);

  // Typed shared state, one object per type: false when T is already placed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return shared_state().manage<T>(std::move(value));
  }
  template <class T>
  T* state() const {
    return shared_state().get<T>();
  }

  // The function that picks the TLS context of each connection (a start-up hook may set it).
  void set_tls_selector(TlsSelector selector);

  const Settings& settings() const;
  // The attached hooks' names, in attach order.
  std::vector<std::string> hook_names() const;

  // One mounted route as the router sees it: its mount base, method, template under the base,
  // rank (explicit or default) and name.
  struct MountedRoute {
    std::string base;
    Method method;
    std::string uri;
    int rank;
    std::string name;
    bool operator==(const MountedRoute&) const = default;
  };
  // Every mounted route in the order the router tries them: by rank, then in mount order. A route
  // whose template does not parse is left out (prepare() reports it).
  std::vector<MountedRoute> mounted_routes() const;

  // Runs the start-up hooks in attach order (the first failure ends prepare with its text) and
  // checks the routes (templates that do not parse and colliding routes are errors).
  Task<Expected<Server, Error>> prepare() &&;

 private:
  SharedState& shared_state();
  const SharedState& shared_state() const;
  std::shared_ptr<Core> core_;
};

}  // namespace tovek::web
