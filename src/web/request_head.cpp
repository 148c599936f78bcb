#include "web/detail/request_head.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "util/text.hpp"
#include "web/detail/body_framing.hpp"
#include "web/detail/request_target.hpp"
#include "web/headers.hpp"
#include "web/method.hpp"

namespace tovek::web {

namespace http = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The bytes the parser takes in a request-target: any but controls, the blank and DEL.
bool is_target_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// What is over the limit in a head whose request line the parser has not taken yet (it takes the
// line only once the line is whole), told from `line`, the head's first limit's worth of bytes:
// what came after them cannot make the line fit. Answers
//   none          when the line is still open in its target, or just after it in what is a version
//                 so far: the target is what is too long (414);
//   header_limit  when the line ended within the limit, so that what is over is the header fields,
//                 or is nothing but a method, which is no target (431);
//   bad_method, bad_target, bad_version: what the parser answers when such bytes come in one piece,
//                 since no request line begins with them (400). A version that does not end the
//                 line where it should is one of them, however long the target before it.
std::optional<http::error> over_limit(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return http::error::header_limit;
  std::size_t at = 0;
  while (at < line.size() && is_valid_header_name(line.substr(at, 1))) ++at;  // a token
  if (at == line.size()) return http::error::header_limit;
  if (at == 0 || line[at] != ' ') return http::error::bad_method;
  const std::size_t target = ++at;
  while (at < line.size() && is_target_byte(line[at])) ++at;
  if (at == line.size()) return at > target ? std::nullopt : std::optional(http::error::header_limit);
  if (at == target || line[at] != ' ') return http::error::bad_target;
  const std::string_view version = line.substr(at + 1);
  for (std::string_view whole : {"HTTP/1.1\r", "HTTP/1.0\r"})
    if (whole.starts_with(version)) return std::nullopt;
  return http::error::bad_version;
}

}  // namespace

boost::system::error_code parse_head(boost::beast::flat_buffer& buffer, RequestParser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header));
  // The body limit is set once the header is in: a declared length over it must not fail the
  // header read, since the route (its form guard) answers such a request.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  return parse_buffered(buffer, parser);
}

Refusal refuse_head(const boost::system::error_code& failed, const RequestParser& parser,
                    const boost::beast::flat_buffer& buffer, const Limits& limits, const Peer& peer) {
  boost::system::error_code ec = failed;
  const bool over = ec == http::error::header_limit || ec == http::error::buffer_overflow;
  if (over && parser.get().target().empty()) {
    const auto read = buffer.data();
    const auto why = over_limit(
        std::string_view(static_cast<const char*>(read.data()), std::min<std::size_t>(read.size(), limits.header)));
    if (!why) {
      TLOG_DEBUG("web::request", "Request target over {} bytes from {}.", limits.header, peer.address);
      return Refusal{.status = 414};
    }
    ec = *why;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    TLOG_DEBUG("web::request", "Request header over {} bytes from {}.", limits.header, peer.address);
    return Refusal{.status = 431};
  }
  if (is_parse_error(ec) && ec != http::error::end_of_stream) {
    TLOG_DEBUG("web::request", "Malformed request from {}: {}", peer.address, ec.message());
    return Refusal{.status = 400};
  }
  return Refusal{};
}

RequestParser::RequestParser() : impl_(std::make_unique<Request::Impl>()) {}
RequestParser::~RequestParser() = default;

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) {
  // A parser reads one request.
  if (used_) {
    ec = http::error::stale_parser;
    return;
  }
  used_ = true;
  impl_->msg.start(sv(method), sv(target), static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code&) {
  impl_->msg.insert(name, sv(name_string), sv(value));
}

// As Beast's body of a string: room for a declared length, the pieces appended.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  std::string& body = impl_->msg.body;
  if (length) {
    if (*length > body.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    body.reserve(static_cast<std::size_t>(*length));
  }
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view piece, error_code& ec) {
  std::string& body = impl_->msg.body;
  if (piece.size() > body.max_size() - body.size()) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  body.append(piece.data(), piece.size());
  ec = {};
  return piece.size();
}

Expected<void, Refusal> check_head(const RequestMessage& head, const Peer& peer, CheckedHead& checked) {
  RequestHead& request = checked.request;
  // HTTP/1.1 requires exactly one valid Host field: two could route one way and be read
  // another, and a value that is no host is no request to answer. The field parsed here is what
  // Request::host() answers for an origin-form target.
  const auto hosts = head.count(http::field::host);
  if (hosts == 1) request.host_field = parse_host(head[http::field::host]);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11) || (hosts == 1 && !request.host_field)) {
    TLOG_DEBUG("web::request", "Request from {} with a missing, repeated or invalid Host field.", peer.address);
    return make_unexpected(Refusal{.status = 400});
  }
  // A target in no form this server takes, or a body whose end the request does not say in the
  // one way both the parser and every proxy in front agree on, is answered and the connection
  // closed. The target parsed here is the one the request routes on.
  std::vector<std::string_view> codings;
  head.each(http::field::transfer_encoding, [&](const RequestMessage::Field& f) { codings.push_back(f.value); });
  const bool length = head.count(http::field::content_length) > 0;
  const Framing framing = check_framing(head.version(), codings, length);
  request.method = parse_method(head.method_string());
  request.target = parse_request_target(request.method, head.target());
  if (framing != Framing::Ok || !request.target) {
    const bool target_ok = request.target.has_value();
    TLOG_DEBUG("web::request", "Request from {} refused: {}.", peer.address,
               !target_ok ? "a target in no accepted form" : "its body framing is ambiguous");
    return make_unexpected(Refusal{.status = target_ok && framing == Framing::Unsupported ? 501 : 400});
  }
  // Accepted codings are chunked alone.
  checked.chunked = !codings.empty();
  return {};
}

BodyRead body_read(const RequestParser& parser, const CheckedHead& head, const Limits& limits) {
  if (head.chunked) return BodyRead::Chunked;
  if (parser.is_done()) return BodyRead::None;
  // Over every limit: the route sees a truncated body (413 from the form guard) and the
  // connection closes after the answer.
  const auto length = parser.content_length();
  return length && *length > limits.forms.data_form ? BodyRead::OverLimit : BodyRead::Sized;
}

bool expects_continue(const RequestMessage& head) { return text::iequals(head[http::field::expect], "100-continue"); }

IncomingRequest take_request(RequestParser& parser, RequestHead&& head, bool truncated, const Peer& peer) {
  IncomingRequest in;
  in.keep_alive = !truncated && parser.get().keep_alive();
  in.truncated = truncated;
  in.impl = parser.release();
  if (truncated) in.impl->msg.body.clear();
  in.impl->truncated = truncated;
  in.impl->peer = peer;
  in.impl->adopt(std::move(head));
  return in;
}

}  // namespace tovek::web
