#pragma once
// Reading one request from a connection, in the phases of every request:
//   the head   parse_head parses what the buffer holds, read_head reads the rest, within the header
//              limit and time-out; refuse_head answers a head that does not come whole;
//   the check  check_head: exactly one valid Host field, a body whose end the request says in the
//              one way the parser and every proxy in front agree on, a target in a form this server
//              takes. What it found (the target parsed once, the host) is what the request adopts;
//   the body   after the interim 100 Continue when the client waits for it, read_sized_body (by
//              Content-Length) or read_chunked_body (by its exact grammar, its trailer fields
//              dropped), within the largest form limit.
// RequestReader runs them in turn. The answer is the request, ready for the pipeline, or a
// refusal: the status to answer, if any. A refused request may have left bytes unread (a body,
// what follows a bad chunk line), so the connection closes after its answer by the lingering close.
//
// Nothing after a refused head is ever read as a request: a refusal always ends the connection.
//
// The checks (request_head.hpp) wait for nothing; the reads are awaitable functions of the stream
// and the buffer, so a coroutine can run the phases itself. Templates over the stream, so that the
// listener's two streams and the fuzz target's memory stream run this same code. The stream's
// time-outs are set through timed(stream). Includes Beast: only for the web layer's .cpp files and
// its fuzz target.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "rt/as_tuple.hpp"
#include "util/expected.hpp"
#include "web/detail/body_framing.hpp"
#include "web/detail/request_head.hpp"
#include "web/detail/streams.hpp"
#include "web/settings.hpp"
#include "web/task.hpp"

namespace tovek::web {

// Beast's asynchronous read of a head or a whole message (http::async_read_header, async_read),
// step for step as its synchronous read: parse what the buffer holds, read when the parser needs
// more, until `done(parser)`, with the same errors. An asynchronous read that found everything in
// the buffer posts its answer through the scheduler; the reader parses what it holds before
// calling this, so a request that came whole costs no read at all.
template <class Stream, class Parser, class Done>
Task<boost::system::error_code> read_parsed(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                                            Done done) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::system::error_code ec;
  while (!ec && !done(parser)) {
    bool parse = buffer.size() != 0;
    for (;;) {
      if (parse) {
        ec = parse_buffered(buffer, parser);
        if (ec != http::error::need_more) break;
        ec = {};
      }
      parse = true;
      const std::size_t size = beast::read_size(buffer, 65536);
      if (size == 0) {
        ec = http::error::buffer_overflow;
        co_return ec;
      }
      auto room = beast::detail::dynamic_buffer_prepare(buffer, size, ec, http::error::buffer_overflow);
      if (ec) co_return ec;
      auto [rec, n] = co_await stream.async_read_some(*room, rt::kTuple);
      buffer.commit(n);
      if (rec == asio::error::eof) {
        if (parser.got_some()) {
          // The end of the stream ends the message; the caller sees it on its next read.
          parser.put_eof(ec);
          co_return ec;
        }
        ec = http::error::end_of_stream;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
    }
  }
  co_return ec;
}

// The rest of a head parse_head found incomplete: need_more from it means a read comes first.
template <class Stream>
Task<boost::system::error_code> read_head(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser) {
  return read_parsed(stream, buffer, parser, [](const RequestParser& p) { return p.is_header_done(); });
}

// A body by its Content-Length, what the buffer holds first. Answers whether it was over the limit
// (the parser reads no further), or the refusal.
template <class Stream>
Task<Expected<bool, Refusal>> read_sized_body(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                              const Limits& limits) {
  namespace http = boost::beast::http;
  parser.body_limit(limits.forms.data_form + 1);
  boost::system::error_code ec;
  if (buffer.size() != 0) ec = parse_buffered(buffer, parser);
  if (ec == http::error::need_more || (!ec && !parser.is_done()))
    ec = co_await read_parsed(stream, buffer, parser, [](const RequestParser& p) { return p.is_done(); });
  if (ec == http::error::body_limit) co_return true;
  if (!ec) co_return false;
  if (is_parse_error(ec) && ec != http::error::partial_message) co_return make_unexpected(Refusal{.status = 400});
  co_return make_unexpected(Refusal{});
}

// A chunked body into `body`, read here rather than by the parser, which would take the trailer
// fields into the request's and lets more through in a chunk line than the grammar does. Answers
// whether it was over the limit (read no further), or the refusal.
template <class Stream>
Task<Expected<bool, Refusal>> read_chunked_body(Stream& stream, boost::beast::flat_buffer& buffer, std::string& body,
                                                const Limits& limits, const Peer& peer) {
  ChunkedBody decoder(limits.forms.data_form + 1, limits.header);
  for (;;) {
    const auto data = buffer.data();
    buffer.consume(decoder.put(std::string_view(static_cast<const char*>(data.data()), data.size()), body));
    if (decoder.state() != ChunkedBody::State::More) break;
    // A line that fills the buffer is longer than any this server takes.
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) break;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), rt::kTuple);
    if (ec) co_return make_unexpected(Refusal{});
    buffer.commit(n);
  }
  if (decoder.state() == ChunkedBody::State::OverLimit) co_return true;
  if (decoder.state() == ChunkedBody::State::Done) co_return false;
  TLOG_DEBUG("web::request", "Request from {} refused: a chunk line or trailer field outside the grammar.",
             peer.address);
  co_return make_unexpected(Refusal{.status = 400});
}

// One request read from a connection, in the phases above. Those that wait for nothing run when
// the reader is made and when its request is taken; read() runs those that wait, and is awaited
// only when what the buffer holds is not yet the whole request, so that a request that came in one
// piece (a GET in one segment) costs no coroutine of the reader's. Every reader of requests (the
// listener's session, the fuzz target's loop) reads one in the same three steps:
//
//   RequestReader reader(buffer, limits, peer);
//   if (!reader.done()) co_await reader.read(stream);
//   ReadRequest read = reader.take();
//
// The reader lives in the frame of the coroutine that reads, so it stays small: the parser and
// the checked head, nothing of the request's own (that is in the Request::Impl the parser fills).
class RequestReader {
 public:
  RequestReader(boost::beast::flat_buffer& buffer, const Limits& limits, const Peer& peer)
      : buffer_(buffer), limits_(limits), peer_(peer) {
    headed(parse_head(buffer_, parser_, limits_));
  }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Whether the request is read or refused: nothing is left to wait for.
  bool done() const { return phase_ == Phase::Done; }

  // The rest of the request: the rest of the head, within the header time-out; after its check,
  // the 100 Continue the client may wait for, then the body, within the body time-out.
  template <class Stream>
  Task<void> read(Stream& stream) {
    namespace asio = boost::asio;
    auto& tcp = timed(stream);
    if (phase_ == Phase::Head) {
      tcp.expires_after(limits_.header_timeout);
      headed(co_await read_head(stream, buffer_, parser_));
    }
    if (phase_ != Phase::Body) co_return;
    phase_ = Phase::Done;
    if (expects_continue(parser_.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      tcp.expires_after(limits_.write_timeout);
      auto [wec, n] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), rt::kTuple);
      if (wec) {
        refused_.emplace();
        co_return;
      }
    }
    tcp.expires_after(limits_.body_timeout);
    Expected<bool, Refusal> over = false;
    if (head_.chunked)
      over = co_await read_chunked_body(stream, buffer_, parser_.get().body, limits_, peer_);
    else
      over = co_await read_sized_body(stream, buffer_, parser_, limits_);
    if (over)
      truncated_ = *over;
    else
      refused_.emplace(std::move(over).error());
  }

  // The request, ready for the pipeline, or its refusal; once done().
  ReadRequest take() {
    if (refused_) return *refused_;
    return take_request(parser_, std::move(head_.request), truncated_, peer_);
  }

 private:
  enum class Phase : unsigned char { Head, Body, Done };

  // The head parsed whole (`ec` none), refused, or still coming (need_more): checked when whole,
  // then read on to its body if it has one that is to be read.
  void headed(const boost::system::error_code& ec) {
    if (ec == boost::beast::http::error::need_more) {
      phase_ = Phase::Head;
      return;
    }
    phase_ = Phase::Done;
    if (ec) {
      refused_ = refuse_head(ec, parser_, buffer_, limits_, peer_);
      return;
    }
    if (auto checked = check_head(parser_.get(), peer_, head_); !checked) {
      refused_ = checked.error();
      return;
    }
    const BodyRead body = body_read(parser_, head_, limits_);
    if (body == BodyRead::OverLimit)
      truncated_ = true;
    else if (body != BodyRead::None)
      phase_ = Phase::Body;
  }

  boost::beast::flat_buffer& buffer_;
  const Limits& limits_;
  const Peer& peer_;
  RequestParser parser_;
  CheckedHead head_;  // what the check of the head found
  std::optional<Refusal> refused_;
  bool truncated_ = false;
  Phase phase_ = Phase::Done;
};

}  // namespace tovek::web
