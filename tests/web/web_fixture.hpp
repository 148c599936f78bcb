#pragma once
// Helpers of the web layer's tests: run a coroutine to its end on a private io_context, and build
// a prepared server from an App to put requests through its pipeline in memory.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "web/web.hpp"

namespace tovek::test {

template <class T>
T run(web::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline web::Server prepare(web::App app) {
  auto s = run(std::move(app).prepare());
  if (!s) throw std::runtime_error("prepare failed: " + s.error().message());
  return std::move(*s);
}

inline web::Response respond(web::Server& server, web::Request req) {
  return run([](web::Server& s, web::Request r) -> web::Task<web::Response> {
    co_return co_await s.respond(r);
  }(server, std::move(req)));
}

// The body held in memory: bytes, or a file's that is held whole.
inline std::string body_of(const web::Response& r) {
  if (auto* b = std::get_if<web::BytesBody>(&r.body())) return b->data;
  if (auto* f = std::get_if<web::FileBody>(&r.body()))
    if (const std::string* bytes = f->file.bytes()) return *bytes;
  return {};
}

// A handler that answers `outcome` (a status below 1000 as a forward, 1000+s as an error, 0 for
// success with the route's name as text) and records its name in `trail`.
inline web::Handler scripted(std::string name, std::vector<std::string>* trail, int outcome) {
  return [name, trail, outcome](web::Request&) -> web::Task<web::Outcome<web::Response>> {
    if (trail) trail->push_back(name);
    if (outcome == 0) co_return web::Response::text(name);
    if (outcome >= 1000) co_return web::error(static_cast<std::uint16_t>(outcome - 1000));
    co_return web::forward(static_cast<std::uint16_t>(outcome));
  };
}

}  // namespace tovek::test
