#include "rt/connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "rt/as_tuple.hpp"

namespace tovek::rt {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = ConnectError::Kind;
using Step = ConnectError::Step;
using Endpoints = std::vector<tcp::endpoint>;
using Resolved = Expected<Endpoints, ConnectError>;

bool is_local_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EADDRNOTAVAIL;
}

// A failure of getaddrinfo as Asio's resolver reports it, so that its text reads the same.
boost::system::error_code resolver_error(int rc, int error) {
  switch (rc) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return {error, boost::system::system_category()};  // EAI_SYSTEM: errno says why
  }
}

ConnectError failure(Kind kind, Step step, std::string text) { return {kind, step, std::move(text)}; }

// The operating system's resolver; blocks.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  errno = 0;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    const int error = errno;
    const bool local = rc == EAI_MEMORY || (rc == EAI_SYSTEM && is_local_shortage(error));
    return make_unexpected(failure(local ? Kind::Local : Kind::Unreachable, Step::Resolve,
                                   resolver_error(rc, error).message()));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  Endpoints out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

// The pool's job: nothing it does may throw out of it.
Resolved resolve_job(const std::string& host, std::uint16_t port) {
  try {
    return resolve_blocking(host, port);
  } catch (const std::exception& e) {
    return make_unexpected(failure(Kind::Local, Step::Resolve, e.what()));
  }
}

// Resolving on the pool, awaited until `by` at the latest. The wait is what ends at the deadline,
// not the job: the deadline's timer and the job's answer race for the one completion, and the
// loser's result is dropped. (Racing the pool's await against a timer would not do: the await
// cannot be cancelled, so the race would wait for the resolver all the same.)
Task<Resolved> resolve_within(BlockingPool& pool, std::string host, std::uint16_t port, Clock::time_point by) {
  auto initiate = [&pool, &host, port, by](auto handler) {
    using Handler = decltype(handler);
    struct Race {
      Race(Handler h, asio::any_io_executor executor, Clock::time_point by)
          : handler(std::move(h)), timer(std::move(executor), by) {}
      Handler handler;
      asio::steady_timer timer;
      std::atomic<bool> settled{false};
    };
    auto executor = asio::get_associated_executor(handler);
    auto race = std::make_shared<Race>(std::move(handler), executor, by);
    // The wait starts before the job, so the job's cancel of it always finds it.
    race->timer.async_wait([race](boost::system::error_code ec) {
      if (!ec && !race->settled.exchange(true))
        race->handler(Resolved(make_unexpected(failure(Kind::TimedOut, Step::Resolve, "timed out"))));
    });
    pool.submit([race, executor, host = std::move(host), port]() mutable {
      Resolved answer = resolve_job(host, port);
      const bool won = !race->settled.exchange(true);
      // The race is let go on its executor either way, where its timer belongs.
      asio::post(executor, [race = std::move(race), won, answer = std::move(answer)]() mutable {
        if (!won) return;
        race->timer.cancel();
        race->handler(std::move(answer));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Resolved)>(std::move(initiate),
                                                                                        asio::use_awaitable);
}

// The addresses of `host`: an IP address as it is, any other name through the resolver.
Task<Resolved> resolve(std::string host, std::uint16_t port, std::optional<Clock::time_point> by) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(ip, port)};
  Runtime* runtime = Runtime::current();
  if (!runtime) co_return make_unexpected(failure(Kind::Local, Step::Resolve, "no runtime to resolve on"));
  if (by) co_return co_await resolve_within(runtime->blocking(), std::move(host), port, *by);
  // A named job: see spawn_blocking.
  auto job = [host = std::move(host), port] { return resolve_job(host, port); };
  try {
    co_return co_await spawn_blocking(runtime->blocking(), std::move(job));
  } catch (const std::exception& e) {
    co_return make_unexpected(failure(Kind::Local, Step::Resolve, e.what()));
  }
}

// The first of `endpoints` that takes a connection, tried in order.
Task<Expected<tcp::socket, ConnectError>> connect_first(const Endpoints& endpoints, std::optional<Clock::time_point> by) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> deadline;
  if (by) deadline.emplace(executor, *by);
  boost::system::error_code last = asio::error::not_found;
  for (const auto& ep : endpoints) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(ep.protocol(), ec);
    if (!ec && !deadline) {
      std::tie(ec) = co_await socket.async_connect(ep, kTuple);
    } else if (!ec) {
      auto outcome = co_await (socket.async_connect(ep, kTuple) || deadline->async_wait(kTuple));
      if (outcome.index() == 1) co_return make_unexpected(failure(Kind::TimedOut, Step::Connect, "timed out"));
      std::tie(ec) = std::get<0>(outcome);
    }
    if (ec) {
      if (ec.category() == boost::system::system_category() && is_local_shortage(ec.value()))
        co_return make_unexpected(failure(Kind::Local, Step::Connect, ec.message()));
      last = ec;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return make_unexpected(failure(Kind::Unreachable, Step::Connect, last.message()));
}

}  // namespace

Task<Expected<tcp::socket, ConnectError>> connect_tcp(std::string host, std::uint16_t port,
                                                      std::optional<Clock::time_point> by) {
  auto endpoints = co_await resolve(std::move(host), port, by);
  if (!endpoints) co_return make_unexpected(std::move(endpoints.error()));
  co_return co_await connect_first(*endpoints, by);
}

}  // namespace tovek::rt
