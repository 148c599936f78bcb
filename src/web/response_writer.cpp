#include "web/detail/response_writer.hpp"

#include <boost/asio/write.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "log/log.hpp"
#include "rt/as_tuple.hpp"
#include "web/detail/lingering.hpp"
#include "web/detail/request_impl.hpp"
#include "web/detail/security_headers.hpp"
#include "web/detail/websocket_impl.hpp"

namespace tovek::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using rt::kTuple;

// For the answers that no listener's fixed fields go on.
const FixedFields kNoFixedFields;

// Those of the page for a request that no route saw.
const FixedFields& unrouted_fields() {
  static const FixedFields fields = [] {
    FixedFields f;
    SecurityHeaders::put_unrouted_fields(f);
    return f;
  }();
  return fields;
}

// The Date field, formatted once per second per thread.
const std::string& date_now() {
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != cached_second) {
    cached_second = s;
    cached = http_date(now);
  }
  return cached;
}

// What the head says of the body's length: Content-Length, "Transfer-Encoding: chunked", (for a
// HEAD answer) whatever Content-Length the response itself holds, or (for the 101 that switches to
// the WebSocket, whose bytes follow it) nothing, the handshake's fields in its place.
struct Framing {
  enum class Kind { Length, Chunked, Kept, Switching } kind = Kind::Length;
  std::uint64_t length = 0;
  std::string_view accept = {};  // Switching: the handshake's Sec-WebSocket-Accept
};

// The head of an answer, written straight into one buffer: the status line; the response's fields
// in order, less the framing ones (is_framing_field), a later field of a name already seen moved
// up behind the last one of that name (a name's fields stay together), each value without its
// surrounding spaces and tabs, as the listener's fixed fields meet them; the lines of the fixed
// fields the response has no field of; Date unless one of those is; Connection as keep-alive and
// the version ask; then the framing field, or the Content-Length of a HEAD answer, which the
// pipeline set last. A 101 has the handshake's fields in their place, right after its status
// line, where a client looks for the switch, and no Date: what it starts is no answer to date.
// Headers holds only fields that can be written, so every answer has its head. The room for each
// part is made once and the lines are copied into it.
void append_head(std::string& out, const Response& r, unsigned version, bool keep_alive, Framing framing,
                 const FixedFields& fixed) {
  const bool switching = framing.kind == Framing::Kind::Switching;
  FixedFields::Meeting meeting(fixed, switching);
  const std::vector<Header>& fields = r.headers().fields();
  const std::size_t n = fields.size();
  const bool keep_length = framing.kind == Framing::Kind::Kept;
  // The value each field goes out with here; none for one that does not (a framing field, a
  // field sent already with an earlier one of its name, one that a fixed field replaces).
  constexpr std::size_t kSmall = 64;
  const std::string* small_values[kSmall];
  std::unique_ptr<const std::string*[]> large_values;
  const std::string** value = small_values;
  if (n > kSmall) {
    large_values.reset(new const std::string*[n]);
    value = large_values.get();
  }
  const Status status = switching ? Status{101} : r.status();
  constexpr std::string_view kUpgrade = "Upgrade", kWebSocket = "websocket", kConnection = "Connection",
                             kConnectionUpgrade = "upgrade", kAccept = "Sec-WebSocket-Accept";
  bool has_date = false, kept_length = false;
  const std::string_view reason = status.reason();
  // Room for the status line and the fields, their values as met and untrimmed: enough.
  std::size_t need = 16 + reason.size();
  if (switching)
    need += field_line_room(kUpgrade, kWebSocket) + field_line_room(kConnection, kConnectionUpgrade) +
            field_line_room(kAccept, framing.accept);
  for (std::size_t i = 0; i < n; ++i) {
    const Header& h = fields[i];
    value[i] = nullptr;
    if (is_framing_field(h.name, switching)) {
      kept_length |= keep_length && iequals(h.name, "Content-Length");
      continue;
    }
    value[i] = meeting.meet(h);
    if (!value[i]) continue;
    need += field_line_room(h.name, *value[i]);
    if (iequals(h.name, "Date")) has_date = true;
  }
  has_date |= meeting.dated();
  const std::size_t start = out.size();
  out.resize(start + need);
  char* p = out.data() + start;
  const unsigned code = status.code;
  const char line[] = {'H', 'T', 'T', 'P', '/', '1', '.', version == 10 ? '0' : '1', ' ',
                       static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10), ' '};
  std::memcpy(p, line, sizeof line);
  p += sizeof line;
  std::memcpy(p, reason.data(), reason.size());
  p += reason.size();
  *p++ = '\r';
  *p++ = '\n';
  if (switching) {
    p = put_field_line(p, kUpgrade, kWebSocket);
    p = put_field_line(p, kConnection, kConnectionUpgrade);
    p = put_field_line(p, kAccept, framing.accept);
  }
  for (std::size_t a = 0; a < n; ++a) {
    if (!value[a]) continue;
    p = put_field_line(p, fields[a].name, *value[a]);
    for (std::size_t b = a + 1; b < n; ++b) {
      if (value[b] && iequals(fields[b].name, fields[a].name)) {
        p = put_field_line(p, fields[b].name, *value[b]);
        value[b] = nullptr;
      }
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  meeting.append_lines(out);
  // The writer's own lines: a kept Content-Length, Date, Connection, the framing field, the end.
  std::size_t tail = 64 + 64 + 2;
  if (kept_length)
    for (const Header& h : fields)
      if (iequals(h.name, "Content-Length")) tail += field_line_room(h.name, h.value);
  const std::string* date = has_date || switching ? nullptr : &date_now();
  if (date) tail += date->size();
  const std::size_t at = out.size();
  out.resize(at + tail);
  p = out.data() + at;
  if (kept_length)
    for (const Header& h : fields)
      if (iequals(h.name, "Content-Length")) p = put_field_line(p, h.name, h.value);
  if (date) p = put_field_line(p, "Date", *date);
  if (!switching && (version == 10 ? keep_alive : !keep_alive))
    p = put_field_line(p, kConnection, keep_alive ? "keep-alive" : "close");
  if (framing.kind == Framing::Kind::Length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, framing.length);
    p = put_field_line(p, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  } else if (framing.kind == Framing::Kind::Chunked) {
    p = put_field_line(p, "Transfer-Encoding", "chunked");
  }
  *p++ = '\r';
  *p++ = '\n';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// The head and a body held in memory: two pieces, one write, so that the stream gathers a small
// head and the start of the body into one record. The write to await, which holds its own copy of
// the pieces (not of the bytes): no coroutine of its own between the caller and the write.
template <class Stream>
auto write_head_and_bytes(Stream& stream, std::string_view head, std::string_view body, const Settings& settings) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
  timed(stream).expires_after(settings.limits.write_timeout);
  return asio::async_write(stream, pieces, kTuple);
}

// A file answer from its descriptor: the header, then the file in pieces read as they go, never
// the whole file in memory. The header shares the first piece's buffer and pieces are large: a TLS
// stream writes one record per write, so small pieces would cost a record and a system call each.
//
// The file can be written while it is sent, and the pieces read after that would join the new
// bytes to the old under the one head. So each piece, once read, is sent only while the file
// still has the stamp it had when it was opened (one stat of the descriptor per piece); else the
// connection ends, and the client sees an answer cut off rather than a file that never was. A
// change seen before the first piece ends it before any byte of the answer is out.
template <class Stream>
Task<bool> write_file(Stream& stream, std::string_view header, const File& file, const Settings& settings) {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::uint64_t size = file.size();
  // Not value-initialised: every byte sent is read into it first.
  std::unique_ptr<char[]> buffer(new char[header.size() + std::min<std::uint64_t>(kPiece, size)]);
  std::memcpy(buffer.get(), header.data(), header.size());
  std::size_t filled = header.size();
  std::uint64_t offset = 0;
  auto& tcp = timed(stream);
  for (;;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset));
    while (want > 0) {
      ssize_t n = ::pread(file.native(), buffer.get() + filled, want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // The file shrank or cannot be read: the announced length cannot be kept, so the
      // connection ends and the client sees the answer cut off.
      if (n <= 0) co_return false;
      filled += static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
      want -= static_cast<std::size_t>(n);
    }
    if (!file.unchanged()) co_return false;
    tcp.expires_after(settings.limits.write_timeout);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(buffer.get(), filled), kTuple);
    if (ec) co_return false;
    if (offset == size) co_return true;
    filled = 0;
  }
}

}  // namespace

std::string switching_head(const Response& r, std::string_view accept, const FixedFields& fixed) {
  std::string head;
  append_head(head, r, 11, true, {.kind = Framing::Kind::Switching, .accept = accept}, fixed);
  return head;
}

template <class Stream>
Task<void> write_plain_error(Stream& stream, Status s, const Settings& settings) {
  // The framework's own page for a request that no route saw: none of the listener's fixed
  // fields, only the unrouted ones, which follow its Date.
  Response r = default_response(s);
  r.set_header("Date", date_now());
  const std::string& text = std::get<BytesBody>(r.body()).data;
  std::string head;
  append_head(head, r, 11, false, {Framing::Kind::Length, text.size()}, unrouted_fields());
  co_await write_head_and_bytes(stream, head, text, settings);
}

template <class Stream>
Task<bool> write_response(Stream& stream, const Request& req, Response& r, bool keep_alive, const Settings& settings,
                          const FixedFields* fixed_fields) {
  const FixedFields& fixed = fixed_fields ? *fixed_fields : kNoFixedFields;
  auto& tcp = timed(stream);
  const unsigned version = req.impl().msg.version() == 10 ? 10 : 11;
  const bool head = req.method() == Method::Head;
  const bool no_body = head || r.status().code < 200 || r.status().code == 204 || r.status().code == 304;

  std::string header;
  if (auto* bytes = std::get_if<BytesBody>(&r.body()); bytes && !no_body) {
    append_head(header, r, version, keep_alive, {Framing::Kind::Length, bytes->data.size()}, fixed);
    auto [ec, n] = co_await write_head_and_bytes(stream, header, bytes->data, settings);
    co_return !ec;
  }
  if (auto* file = std::get_if<FileBody>(&r.body()); file && !no_body) {
    append_head(header, r, version, keep_alive, {Framing::Kind::Length, file->file.size()}, fixed);
    File f = std::move(file->file);
    // A file held in memory goes out as the header and its bytes.
    if (const std::string* held = f.bytes()) {
      auto [ec, n] = co_await write_head_and_bytes(stream, header, *held, settings);
      co_return !ec;
    }
    co_return co_await write_file(stream, header, f, settings);
  }
  if (auto* st = std::get_if<StreamBody>(&r.body()); st && !no_body) {
    append_head(header, r, version, keep_alive,
                st->length ? Framing{Framing::Kind::Length, *st->length} : Framing{Framing::Kind::Chunked}, fixed);
    tcp.expires_after(settings.limits.write_timeout);
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(header), kTuple);
    if (hec) co_return false;
    std::uint64_t sent = 0;
    for (;;) {
      auto piece = co_await st->next();
      if (!piece) {
        TLOG_WARN("web", "A streamed answer ended with an error: {}", piece.error().message());
        co_return false;
      }
      if (!*piece) break;
      std::string& data = **piece;
      if (data.empty()) continue;
      tcp.expires_after(settings.limits.write_timeout);
      beast::error_code wec;
      if (st->length) {
        if (sent + data.size() > *st->length) co_return false;  // more than announced
        sent += data.size();
        std::tie(wec, std::ignore) = co_await asio::async_write(stream, asio::buffer(data), kTuple);
      } else {
        // A chunk: its size in hexadecimal, the data, each followed by CRLF.
        char size_line[20];
        auto [end, ec] = std::to_chars(size_line, size_line + 16, data.size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        const std::array<asio::const_buffer, 3> chunk{
            asio::buffer(size_line, static_cast<std::size_t>(end - size_line)), asio::buffer(data),
            asio::buffer("\r\n", 2)};
        std::tie(wec, std::ignore) = co_await asio::async_write(stream, chunk, kTuple);
      }
      if (wec) co_return false;
    }
    if (st->length) co_return sent == *st->length;
    tcp.expires_after(settings.limits.write_timeout);
    auto [lec, ln] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
    co_return !lec;
  }
  // No body: an empty answer, a HEAD answer (whose Content-Length the pipeline kept), 1xx/204/304.
  // Every answer but HEAD's says its length, 0, even 204 and 304.
  append_head(header, r, version, keep_alive, head ? Framing{Framing::Kind::Kept} : Framing{Framing::Kind::Length, 0},
              fixed);
  tcp.expires_after(settings.limits.write_timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), kTuple);
  co_return !ec;
}

template <class Stream>
Task<void> close_gracefully(Stream& stream, bool linger, const LingerLimits& limits) {
  auto& tcp = timed(stream);
  if (!tcp.socket().is_open()) co_return;
  // Bytes of the client's that came already (more requests behind a last one) would draw a reset.
  boost::system::error_code ec;
  if (linger || stream.has_pending() || tcp.socket().available(ec) > 0) {
    co_await close_lingering(stream, limits);
    co_return;
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    tcp.expires_after(std::chrono::seconds(1));
    co_await stream.async_close_notify(kTuple);
  }
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  tcp.socket().close(ec);
}

template Task<void> write_plain_error(PlainStream&, Status, const Settings&);
template Task<void> write_plain_error(TlsStream&, Status, const Settings&);
template Task<bool> write_response(PlainStream&, const Request&, Response&, bool, const Settings&,
                                   const FixedFields*);
template Task<bool> write_response(TlsStream&, const Request&, Response&, bool, const Settings&, const FixedFields*);
template Task<void> close_gracefully(PlainStream&, bool, const LingerLimits&);
template Task<void> close_gracefully(TlsStream&, bool, const LingerLimits&);

}  // namespace tovek::web
