#include "web/detail/socket_stream.hpp"

#include <openssl/ssl.h>

#include <span>

#include "web/detail/tls_stream.hpp"

namespace tovek::web {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

SocketStream::State::State(asio::ip::tcp::socket s, ssl_st* session)
    : socket(std::move(s)), guard(socket.get_executor()), ssl(session) {
  error_code ec;
  socket.non_blocking(true, ec);
}

SocketStream::State::~State() {
  if (ssl) SSL_free(ssl);
}

void SocketStream::State::expire() {
  ++guard.generation;
  guard.armed = std::chrono::steady_clock::time_point::max();
  guard.timer.cancel();
  for (int side : {kReading, kWriting})
    if (guard.waiting[side]) guard.timed_out[side] = true;
  close();
}

void SocketStream::State::close() {
  if (!socket.is_open()) return;
  if (ssl) send_close_notify(ssl);
  error_code ec;
  socket.close(ec);
}

SocketStream::SocketStream(asio::ip::tcp::socket socket, ssl_st* ssl)
    : state_(std::make_shared<State>(std::move(socket), ssl)) {}

SocketStream::~SocketStream() {
  if (!state_) return;
  // A time-out still pending holds the state, not the connection: the socket closes now.
  state_->guard.timer.cancel();
  state_->close();
}

namespace {

// What a call on the non-blocking socket answered, as an operation's outcome.
template <class Outcome>
Outcome outcome_of(std::size_t n, const error_code& ec, typename Outcome::Kind retry) {
  if (!ec) return {Outcome::Done, n};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {retry};
  return {Outcome::Failed, 0, ec};
}

}  // namespace

PlainStream::Outcome PlainStream::read(State& s, asio::mutable_buffer b) {
  error_code ec;
  std::size_t n;
  do n = s.socket.read_some(b, ec);
  while (ec == asio::error::interrupted);
  return outcome_of<Outcome>(n, ec, Outcome::WantRead);
}

PlainStream::Outcome PlainStream::write(State& s, const Pieces& p) {
  error_code ec;
  std::size_t n;
  do n = s.socket.write_some(std::span<const asio::const_buffer>(p.pieces, p.count), ec);
  while (ec == asio::error::interrupted);
  return outcome_of<Outcome>(n, ec, Outcome::WantWrite);
}

}  // namespace tovek::web
