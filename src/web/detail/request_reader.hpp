#pragma once
// Reading one request from a connection: the head within the header limit and time-out; the
// checks every request passes before anything routes it (exactly one valid Host field, a body
// whose end the request says in the one way the parser and every proxy in front agree on, a
// target in a form this server takes); the interim 100 Continue; the body within the largest
// form limit (a chunked one by its exact grammar, its trailer fields dropped). The answer is the request, ready for the pipeline, or a refusal: the status to
// answer, if any. A refused request may have left bytes unread (a body, what follows a bad chunk
// line), so the connection closes after its answer by the lingering close.
//
// Nothing after a refused head is ever read as a request: a refusal always ends the connection.
//
// A template over the stream, so that the listener's two streams and the fuzz target's memory
// stream run this same code. The stream's time-outs are set through timed(stream). Includes
// Beast: only for the web layer's .cpp files and its fuzz target.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/log.hpp"
#include "rt/as_tuple.hpp"
#include "util/text.hpp"
#include "web/detail/body_framing.hpp"
#include "web/detail/request_impl.hpp"
#include "web/detail/request_target.hpp"
#include "web/detail/streams.hpp"
#include "web/method.hpp"
#include "web/settings.hpp"
#include "web/status.hpp"
#include "web/task.hpp"

namespace tovek::web {

// A request read whole (or with its body left unread when over the limits).
struct IncomingRequest {
  std::unique_ptr<Request::Impl> impl;
  bool keep_alive = false;
  // The body was over every limit and not read: the route sees it empty, and the connection
  // closes after the answer, lingering.
  bool truncated = false;
};

// A request that goes no further.
struct Refusal {
  std::optional<Status> status;  // none: the client is gone or too slow; close without an answer
};

using ReadRequest = std::variant<IncomingRequest, Refusal>;

// Whether a failed read is the parser's refusal of what came, which the client hears about as a
// 400. Any other failure (the transport's end or reset, a time-out) leaves nobody to answer.
inline bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == boost::beast::http::make_error_code(boost::beast::http::error::bad_target).category();
}

// Parses what `buffer` holds: need_more while the parser wants bytes that are not there yet.
template <class Parser>
boost::system::error_code parse_buffered(boost::beast::flat_buffer& buffer, Parser& parser) {
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec;
}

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
      auto [rec, n] = co_await stream.async_read_some(*room, asio::as_tuple(asio::use_awaitable));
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

template <class Stream>
Task<ReadRequest> read_request(Stream& stream, boost::beast::flat_buffer& buffer, const Limits& limits,
                               const Peer& peer) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using rt::kTuple;

  auto& tcp = timed(stream);
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header));
  // The body limit is set once the header is in: a declared length over it must not fail the
  // header read, since the route (its form guard) answers such a request.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  tcp.expires_after(limits.header_timeout);
  const auto header_done = [](const auto& p) { return p.is_header_done(); };
  boost::system::error_code hec;
  if (buffer.size() != 0) hec = parse_buffered(buffer, parser);
  if (hec == http::error::need_more || (!hec && !parser.is_header_done()))
    hec = co_await read_parsed(stream, buffer, parser, header_done);
  if (hec) {
    if (hec == http::error::header_limit || hec == http::error::buffer_overflow) {
      TLOG_DEBUG("web::request", "Request header over {} bytes from {}.", limits.header, peer.address);
      co_return Refusal{.status = 431};
    }
    if (is_parse_error(hec) && hec != http::error::end_of_stream) {
      TLOG_DEBUG("web::request", "Malformed request from {}: {}", peer.address, hec.message());
      co_return Refusal{.status = 400};
    }
    co_return Refusal{};
  }

  auto& head = parser.get();
  // HTTP/1.1 requires exactly one valid Host field: two could route one way and be read
  // another, and a value that is no host is no request to answer. The field parsed here is what
  // Request::host() answers for an origin-form target, so the request keeps it.
  std::optional<Host> host_field;
  {
    auto hosts = head.count(http::field::host);
    auto host = head[http::field::host];
    if (hosts == 1) host_field = parse_host(std::string_view(host.data(), host.size()));
    bool bad = hosts > 1 || (hosts == 0 && head.version() >= 11) || (hosts == 1 && !host_field);
    if (bad) {
      TLOG_DEBUG("web::request", "Request from {} with a missing, repeated or invalid Host field.", peer.address);
      co_return Refusal{.status = 400};
    }
  }
  // A target in no form this server takes, or a body whose end the request does not say in the
  // one way both the parser and every proxy in front agree on, is answered and the connection
  // closed.
  bool chunked = false;
  {
    std::vector<std::string_view> codings;
    for (auto it = head.find(http::field::transfer_encoding);
         it != head.end() && it->name() == http::field::transfer_encoding; ++it)
      codings.emplace_back(it->value().data(), it->value().size());
    const Framing framing = check_framing(head.version(), codings, head.count(http::field::content_length) > 0);
    const auto target = head.target();
    const bool target_ok =
        parse_request_target(parse_method(std::string_view(head.method_string().data(), head.method_string().size())),
                             std::string_view(target.data(), target.size()))
            .has_value();
    if (framing != Framing::Ok || !target_ok) {
      TLOG_DEBUG("web::request", "Request from {} refused: {}.", peer.address,
                 !target_ok ? "a target in no accepted form" : "its body framing is ambiguous");
      co_return Refusal{.status = target_ok && framing == Framing::Unsupported ? 501 : 400};
    }
    // Accepted codings are chunked alone.
    chunked = !codings.empty();
  }

  IncomingRequest in;
  in.keep_alive = head.keep_alive();
  if (chunked || !parser.is_done()) {
    auto length = parser.content_length();
    if (length && *length > limits.forms.data_form) {
      // Over every limit: do not read it. The route sees a truncated body (413 from the form
      // guard) and the connection closes after the answer.
      in.truncated = true;
    } else {
      parser.body_limit(limits.forms.data_form + 1);
      auto expect = head[http::field::expect];
      if (text::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp.expires_after(limits.write_timeout);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (cec) co_return Refusal{};
      }
      tcp.expires_after(limits.body_timeout);
      if (chunked) {
        // Read here rather than by the parser, which would take the trailer fields into the
        // request's and lets more through in a chunk line than the grammar does.
        ChunkedBody decoder(limits.forms.data_form + 1, limits.header);
        std::string& body = head.body();
        for (;;) {
          const auto data = buffer.data();
          buffer.consume(decoder.put(std::string_view(static_cast<const char*>(data.data()), data.size()), body));
          if (decoder.state() != ChunkedBody::State::More) break;
          // A line that fills the buffer is longer than any this server takes.
          const std::size_t room = beast::read_size(buffer, 65536);
          if (room == 0) break;
          auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(room), kTuple);
          if (rec) co_return Refusal{};
          buffer.commit(rn);
        }
        if (decoder.state() == ChunkedBody::State::OverLimit) {
          in.truncated = true;
        } else if (decoder.state() != ChunkedBody::State::Done) {
          TLOG_DEBUG("web::request", "Request from {} refused: a chunk line or trailer field outside the grammar.",
                     peer.address);
          co_return Refusal{.status = 400};
        }
      } else {
        const auto whole = [](const auto& p) { return p.is_done(); };
        boost::system::error_code bec;
        if (buffer.size() != 0) bec = parse_buffered(buffer, parser);
        if (bec == http::error::need_more || (!bec && !parser.is_done()))
          bec = co_await read_parsed(stream, buffer, parser, whole);
        if (bec == http::error::body_limit) {
          in.truncated = true;
        } else if (bec) {
          if (is_parse_error(bec) && bec != http::error::partial_message) co_return Refusal{.status = 400};
          co_return Refusal{};
        }
      }
    }
  }
  if (in.truncated) in.keep_alive = false;

  in.impl = std::make_unique<Request::Impl>();
  in.impl->msg = parser.release();
  if (in.truncated) in.impl->msg.body().clear();
  in.impl->truncated = in.truncated;
  in.impl->peer = peer;
  in.impl->adopt_message();
  // An absolute-form target names the host itself, which adopt_message has taken.
  if (host_field && !in.impl->absolute_authority) in.impl->host.emplace(std::move(host_field));
  co_return in;
}

}  // namespace tovek::web
