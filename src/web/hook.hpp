#pragma once
// Server hooks. A hook names itself and the kinds of step it takes part in; the framework runs the
// steps of each kind in attach order. The framework attaches its security-header hook first when
// the application is created. A singleton hook replaces an attached hook of the same dynamic type
// (the earlier one is removed and the new one takes the place of the latest attach). A hook that
// puts the same fields on every answer names them once, when the application is prepared
// (web/fixed_fields.hpp), and the head writer writes them with each answer's own.

#include <string>

#include "util/expected.hpp"
#include "web/task.hpp"

namespace tovek::web {

class App;
class FixedFields;
class Request;
class Response;
class Server;
struct Settings;

enum HookKind : unsigned {
  kStartup = 1u << 0,   // on_startup during App::prepare; a failure ends prepare with its text
  kLaunch = 1u << 1,    // on_launch after the listener is bound
  kRequest = 1u << 2,   // on_request before routing; may rewrite the URI
  kResponse = 1u << 3,  // on_response on every response before it is sent
  kShutdown = 1u << 4,  // on_shutdown when the shutdown begins
  kSingleton = 1u << 5,
  kFields = 1u << 6,    // put_fields once in App::prepare, after the start-up hooks
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string name() const = 0;
  virtual unsigned kinds() const = 0;

  virtual Task<Expected<void, std::string>> on_startup(App& app);
  virtual void on_launch(Server& server) {}
  virtual void on_request(Request& req) {}
  virtual void on_response(const Request& req, Response& res) {}
  virtual void on_shutdown(Server& server) {}
  // Adds the entries of the fields that every answer of the application's listener gets.
  virtual void put_fields(FixedFields& fields, const Settings& settings) {}
};

}  // namespace tovek::web
