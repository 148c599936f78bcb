#pragma once
// Server: a prepared application and its listener.
//
// launch() binds the address and port of the settings, runs the launch hooks and serves until the
// shutdown handle is notified; then it stops accepting, closes idle keep-alive connections, lets
// requests in flight run for the grace period, cancels and closes what is left for the mercy
// period, then closes every socket that remains, and returns. A bind failure (or a TLS context
// that cannot be built) is launch's error value.
//
// respond() runs the whole pipeline for a request in memory (request hooks, routing, error
// handlers, deferred steps, cookies, response hooks, HEAD) without a socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/shutdown.hpp"
#include "web/task.hpp"

namespace boost::asio {
class io_context;
}

namespace tovek::web {

// Where accepted connections run. Each context accepts connections of its own from the one
// listening socket and serves them where it accepted them, so that a new connection is never
// handed from one thread to another. Every context must be run by a single thread, so that a
// connection's steps need no strand.
using ConnectionContexts = std::vector<boost::asio::io_context*>;

class App;
class Request;
class Response;
struct Settings;

class Server {
 public:
  struct Impl;
  Server() = default;  // empty, only a placeholder (Expected<Server, Error> needs one)
  explicit Server(std::shared_ptr<Impl> impl);
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  ShutdownHandle shutdown_handle() const;
  // Listens until the shutdown completes. Each of `contexts` accepts and runs connections; without
  // any, the calling coroutine's executor accepts and runs each connection on a strand of its own.
  Task<Expected<void, Error>> launch(ConnectionContexts contexts = {});
  // The bound port once launch() has bound (0 before).
  std::uint16_t local_port() const;
  const Settings& settings() const;

  Task<Response> respond(Request& req);

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovek::web
