#pragma once
// Reading one request from a connection: the head within the header limit and time-out; the
// checks every request passes before anything routes it (exactly one valid Host field, a body
// whose end the request says in the one way the parser and every proxy in front agree on, a
// target in a form this server takes); the interim 100 Continue; the body within the largest
// form limit (a chunked one by its exact grammar, its trailer fields dropped). The answer is the request, ready for the pipeline, or a refusal: the status to
// answer, if any, and whether to read for a moment what the client may still send before the
// close (so that the answer reaches it instead of a reset).
//
// Nothing after a refused head is ever read as a request: a refusal always ends the connection.
//
// A template over the stream, so that the listener's two streams and the fuzz target's memory
// stream run this same code. The stream's time-outs are set through timed(stream). Includes
// Beast: only for the web layer's .cpp files and its fuzz target.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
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
  // closes after the answer, draining.
  bool truncated = false;
};

// A request that goes no further.
struct Refusal {
  std::optional<Status> status;  // none: the client is gone or too slow; close without an answer
  bool drain = false;
};

using ReadRequest = std::variant<IncomingRequest, Refusal>;

// Whether a failed read is the parser's refusal of what came, which the client hears about as a
// 400. Any other failure (the transport's end or reset, a time-out) leaves nobody to answer.
inline bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == boost::beast::http::make_error_code(boost::beast::http::error::bad_target).category();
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
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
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
      // A body may be on its way: reading it for a moment lets the answer arrive before the close.
      const bool body_coming = !codings.empty() || head.count(http::field::content_length) > 0;
      co_return Refusal{.status = target_ok && framing == Framing::Unsupported ? 501 : 400, .drain = body_coming};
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
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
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
