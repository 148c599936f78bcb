#pragma once
// The plain steps of reading a request (request_reader.hpp has the reads between them): parsing
// what the buffer holds of the head, answering a head that did not come whole, checking one that
// did, and handing the request what the check found. None of them waits, so a reader can run them
// between its reads in whatever coroutine it is. Includes Beast: only for the web layer's .cpp
// files and its fuzz target.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <memory>
#include <optional>
#include <variant>

#include "util/expected.hpp"
#include "web/detail/request_impl.hpp"
#include "web/settings.hpp"
#include "web/status.hpp"

namespace tovek::web {

// Beast's parser of a request, which reads the request into the Request::Impl it makes: the head's
// texts go straight into the request's own memory, and the request is handed on as it is.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();
  ~RequestParser() override;

  RequestMessage& get() { return impl_->msg; }
  const RequestMessage& get() const { return impl_->msg; }
  // The request read; the parser is done with it.
  std::unique_ptr<Request::Impl> release() { return std::move(impl_); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::unique_ptr<Request::Impl> impl_;
  bool used_ = false;
};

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

// Sets a new parser's limits and parses the head's bytes that `buffer` already holds. need_more
// when they are not the whole head (read_head reads on); another error is for refuse_head.
boost::system::error_code parse_head(boost::beast::flat_buffer& buffer, RequestParser& parser, const Limits& limits);

// What a head that failed to come whole with `ec` is answered, `buffer` holding what was read of
// it: 431 when it is over the header limit, or 414 when what is over is the request line in its
// target; 400 when the parser refused what came; no answer when the client went or was too slow.
Refusal refuse_head(const boost::system::error_code& ec, const RequestParser& parser,
                    const boost::beast::flat_buffer& buffer, const Limits& limits, const Peer& peer);

// A head that passed every check: what the request adopts of it, and how its body comes.
struct CheckedHead {
  RequestHead request;
  bool chunked = false;  // else the body, if any, is as long as the Content-Length field says
};

// The checks every head passes before anything routes it: exactly one valid Host field (none
// may do for HTTP/1.0), a body whose end it says in the one way both the parser and every proxy
// in front agree on, a target in a form this server takes. A head that fails one is answered
// and its connection closed. What the checks find is written into `checked`, where the reader
// keeps it until the request takes it.
Expected<void, Refusal> check_head(const RequestMessage& head, const Peer& peer, CheckedHead& checked);

// How the body of a checked head is read.
enum class BodyRead : unsigned char {
  None,       // there is none
  OverLimit,  // its length is over every limit: it is not read, and the route sees it truncated
  Sized,      // by its Content-Length (read_sized_body)
  Chunked,    // by the chunked grammar (read_chunked_body)
};
BodyRead body_read(const RequestParser& parser, const CheckedHead& head, const Limits& limits);

// Whether the client waits for an interim 100 Continue before it sends the body.
bool expects_continue(const RequestMessage& head);

// The request, from the parser's message and what its check found; `truncated`: its body was over
// the limit and is not kept.
IncomingRequest take_request(RequestParser& parser, RequestHead&& head, bool truncated, const Peer& peer);

}  // namespace tovek::web
