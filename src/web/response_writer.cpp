#include "web/detail/response_writer.hpp"

#include <boost/asio/write.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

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

// The head of an answer: the status line; the response's fields in order, less the framing ones
// (is_framing_field), a later field of a name already seen moved up behind the last one of that
// name (a name's fields stay together), each value without its surrounding spaces and tabs, as
// the listener's fixed fields meet them; the lines of the fixed fields the response has no field
// of; Date unless one of those is; Connection as keep-alive and the version ask; then the framing
// field, or the Content-Length of a HEAD answer, which the pipeline set last. A 101 has the
// handshake's fields in their place, right after its status line, where a client looks for the
// switch, and no Date: what it starts is no answer to date. Headers holds only fields that can be
// written, so every answer has its head.
//
// The head is measured to the byte first, then `room(size)` answers where its bytes go and they
// are written there, so that the caller places it (with the body behind it, or alone) and nothing
// is grown or copied on the way.
template <class Room>
void put_head(const Response& r, unsigned version, bool keep_alive, Framing framing, const FixedFields& fixed,
              Room&& room) {
  const bool switching = framing.kind == Framing::Kind::Switching;
  FixedFields::Meeting meeting(fixed, switching);
  const std::span<const Header> fields = r.headers().fields();
  const std::span<const std::uint32_t> keys = r.headers().keys();
  const std::size_t n = fields.size();
  const bool keep_length = framing.kind == Framing::Kind::Kept;
  constexpr std::uint32_t kDateKey = field_key("date"), kLengthKey = field_key("content-length");
  constexpr std::string_view kLength = "Content-Length";
  // Whether the answer's field `i` is a Content-Length, which a HEAD answer keeps.
  auto is_length = [&](std::size_t i) { return keys[i] == kLengthKey && iequals(fields[i].name, kLength); };
  // The value each field goes out with here, trimmed, and whether it goes out here: not a
  // framing field, a field sent already with an earlier one of its name, one that a fixed field
  // replaces. Left uninitialised (trivial members): each is set before it is read.
  struct Line {
    const char* value;
    std::size_t size;
    bool out;
  };
  constexpr std::size_t kSmall = 64;
  Line small_lines[kSmall];
  std::unique_ptr<Line[]> large_lines;
  Line* lines = small_lines;
  if (n > kSmall) {
    large_lines.reset(new Line[n]);
    lines = large_lines.get();
  }
  const Status status = switching ? Status{101} : r.status();
  constexpr std::string_view kUpgrade = "Upgrade", kWebSocket = "websocket", kConnection = "Connection",
                             kConnectionUpgrade = "upgrade", kAccept = "Sec-WebSocket-Accept",
                             kDate = "Date";
  const std::string_view accept = trimmed_value(framing.accept);
  const std::string_view reason = status.reason();
  std::size_t size = 15 + reason.size() + 2;  // the status line and the empty line that ends the head
  if (switching)
    size += field_line_room(kUpgrade, kWebSocket) + field_line_room(kConnection, kConnectionUpgrade) +
            field_line_room(kAccept, accept);
  bool has_date = false, kept_length = false;
  // A bit by each key that goes out, and those met twice: only a name whose bit is in `repeated`
  // can have later fields to move up behind its first one.
  std::uint64_t seen = 0, repeated = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Header& h = fields[i];
    lines[i].out = false;
    if (is_framing_field(h.name, keys[i], switching)) {
      kept_length |= keep_length && is_length(i);
      continue;
    }
    const std::string_view* value = meeting.meet(h, keys[i]);
    if (!value) continue;
    const std::string_view trimmed = trimmed_value(*value);
    lines[i] = {trimmed.data(), trimmed.size(), true};
    size += field_line_room(h.name, trimmed);
    has_date |= keys[i] == kDateKey && iequals(h.name, kDate);
    const std::uint64_t bit = std::uint64_t{1} << (keys[i] & 63);
    repeated |= seen & bit;
    seen |= bit;
  }
  has_date |= meeting.dated();
  size += meeting.lines_size();
  // The writer's own lines: a kept Content-Length, Date, Connection, the framing field.
  if (kept_length)
    for (std::size_t i = 0; i < n; ++i)
      if (is_length(i))
        size += field_line_room(fields[i].name, trimmed_value(fields[i].value));
  const bool dates = !has_date && !switching;
  const std::string_view date = dates ? trimmed_value(date_now()) : std::string_view();
  if (dates) size += field_line_room(kDate, date);
  const bool says_connection = !switching && (version == 10 ? keep_alive : !keep_alive);
  const std::string_view connection = keep_alive ? "keep-alive" : "close";
  if (says_connection) size += field_line_room(kConnection, connection);
  char digits[24];
  std::string_view length;
  if (framing.kind == Framing::Kind::Length) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, framing.length);
    length = std::string_view(digits, static_cast<std::size_t>(end - digits));
    size += field_line_room(kLength, length);
  } else if (framing.kind == Framing::Kind::Chunked) {
    size += field_line_room("Transfer-Encoding", "chunked");
  }

  char* const start = room(size);
  char* p = start;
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
    p = put_trimmed_field_line(p, kUpgrade, kWebSocket);
    p = put_trimmed_field_line(p, kConnection, kConnectionUpgrade);
    p = put_trimmed_field_line(p, kAccept, accept);
  }
  for (std::size_t a = 0; a < n; ++a) {
    if (!lines[a].out) continue;
    p = put_trimmed_field_line(p, fields[a].name, {lines[a].value, lines[a].size});
    if (!((repeated >> (keys[a] & 63)) & 1)) continue;
    for (std::size_t b = a + 1; b < n; ++b) {
      if (lines[b].out && keys[b] == keys[a] && iequals(fields[b].name, fields[a].name)) {
        p = put_trimmed_field_line(p, fields[b].name, {lines[b].value, lines[b].size});
        lines[b].out = false;
      }
    }
  }
  p = meeting.put_lines(p);
  if (kept_length)
    for (std::size_t i = 0; i < n; ++i)
      if (is_length(i))
        p = put_trimmed_field_line(p, fields[i].name, trimmed_value(fields[i].value));
  if (dates) p = put_trimmed_field_line(p, kDate, date);
  if (says_connection) p = put_trimmed_field_line(p, kConnection, connection);
  if (framing.kind == Framing::Kind::Length)
    p = put_trimmed_field_line(p, kLength, length);
  else if (framing.kind == Framing::Kind::Chunked)
    p = put_trimmed_field_line(p, "Transfer-Encoding", "chunked");
  *p++ = '\r';
  *p++ = '\n';
  // The room was measured to the byte: a byte more would go out unwritten, a byte less overrun.
  assert(p == start + size);
}

// The head as a string of its own.
std::string head_string(const Response& r, unsigned version, bool keep_alive, Framing framing,
                        const FixedFields& fixed) {
  std::string head;
  put_head(r, version, keep_alive, framing, fixed, [&](std::size_t size) {
    head.resize(size);
    return head.data();
  });
  return head;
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
constexpr std::size_t kFilePiece = 64 * 1024;

// `buffer` holds the header's `header` bytes and room for one piece behind them.
template <class Stream>
Task<bool> write_file(Stream& stream, std::unique_ptr<char[]> buffer, std::size_t header, const File& file,
                      const Settings& settings) {
  const std::uint64_t size = file.size();
  std::size_t filled = header;
  std::uint64_t offset = 0;
  auto& tcp = timed(stream);
  for (;;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, size - offset));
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

// A streamed answer: the header, then each piece as it comes, as chunks unless the length is known.
template <class Stream>
Task<bool> write_stream(Stream& stream, std::unique_ptr<char[]> header, std::size_t header_size, StreamBody& st,
                        const Settings& settings) {
  auto& tcp = timed(stream);
  tcp.expires_after(settings.limits.write_timeout);
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(header.get(), header_size), kTuple);
  if (hec) co_return false;
  header.reset();
  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await st.next();
    if (!piece) {
      TLOG_WARN("web", "A streamed answer ended with an error: {}", piece.error().message());
      co_return false;
    }
    if (!*piece) break;
    std::string& data = **piece;
    if (data.empty()) continue;
    tcp.expires_after(settings.limits.write_timeout);
    beast::error_code wec;
    if (st.length) {
      if (sent + data.size() > *st.length) co_return false;  // more than announced
      sent += data.size();
      std::tie(wec, std::ignore) = co_await asio::async_write(stream, asio::buffer(data), kTuple);
    } else {
      // A chunk: its size in hexadecimal, the data, each followed by CRLF.
      char size_line[20];
      auto [end, ec] = std::to_chars(size_line, size_line + 16, data.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      const std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                                                    asio::buffer(data), asio::buffer("\r\n", 2)};
      std::tie(wec, std::ignore) = co_await asio::async_write(stream, chunk, kTuple);
    }
    if (wec) co_return false;
  }
  if (st.length) co_return sent == *st.length;
  tcp.expires_after(settings.limits.write_timeout);
  auto [lec, ln] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
  co_return !lec;
}

// What write_response sends, made before its first wait: the head in a buffer of its own and what
// goes behind it. Made outside the coroutine, so that what only making it needs takes no room in
// the coroutine's frame, which then stays small enough to be recycled.
struct Outgoing {
  enum class Kind { Bytes, File, Stream } kind = Kind::Bytes;
  std::unique_ptr<char[]> buffer;  // the head; for Bytes, also a small body copied behind it
  std::size_t size = 0;            // the bytes of buffer that go out first
  std::string_view body;           // Bytes: what follows them
  const File* file = nullptr;      // File: the file sent from its descriptor
  StreamBody* stream = nullptr;    // Stream: the pieces that follow
};

template <class Stream>
Outgoing outgoing(const Request& req, Response& r, bool keep_alive, const FixedFields& fixed) {
  const unsigned version = req.impl().msg.version() == 10 ? 10 : 11;
  const bool head = req.method() == Method::Head;
  const bool no_body = head || r.status().code < 200 || r.status().code == 204 || r.status().code == 304;
  Outgoing out;
  // The head alone, or with `extra` bytes of room behind it.
  auto room = [&out](std::size_t extra) {
    return [&out, extra](std::size_t size) {
      out.buffer.reset(new char[size + extra]);  // not value-initialised: every byte is written first
      out.size = size;
      return out.buffer.get();
    };
  };
  std::string_view bytes;
  if (auto* b = std::get_if<BytesBody>(&r.body()); b && !no_body) {
    bytes = b->data;
  } else if (auto* f = std::get_if<FileBody>(&r.body()); f && !no_body) {
    // A file held in memory goes out as the header and its bytes.
    if (const std::string* held = f->file.bytes()) {
      bytes = *held;
    } else {
      const std::uint64_t size = f->file.size();
      put_head(r, version, keep_alive, {Framing::Kind::Length, size}, fixed,
               room(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, size))));
      out.kind = Outgoing::Kind::File;
      out.file = &f->file;
      return out;
    }
  } else if (auto* st = std::get_if<StreamBody>(&r.body()); st && !no_body) {
    put_head(r, version, keep_alive,
             st->length ? Framing{Framing::Kind::Length, *st->length} : Framing{Framing::Kind::Chunked}, fixed,
             room(0));
    out.kind = Outgoing::Kind::Stream;
    out.stream = st;
    return out;
  } else {
    // No body: an empty answer, a HEAD answer (whose Content-Length the pipeline kept),
    // 1xx/204/304. Every answer but HEAD's says its length, 0, even 204 and 304.
    put_head(r, version, keep_alive, head ? Framing{Framing::Kind::Kept} : Framing{Framing::Kind::Length, 0}, fixed,
             room(0));
    return out;
  }
  // The head and a body in memory go out in one write. Over TLS, a body that fits in the head's
  // record is copied behind the head, which the stream would otherwise do to make the one record.
  put_head(r, version, keep_alive, {Framing::Kind::Length, bytes.size()}, fixed, [&](std::size_t size) {
    const bool behind = std::is_same_v<Stream, TlsStream> && size + bytes.size() <= TlsStream::kRecord;
    out.buffer.reset(new char[size + (behind ? bytes.size() : 0)]);
    out.size = size;
    if (behind) {
      std::memcpy(out.buffer.get() + size, bytes.data(), bytes.size());
      out.size += bytes.size();
      bytes = {};
    }
    return out.buffer.get();
  });
  out.body = bytes;
  return out;
}

}  // namespace

std::string switching_head(const Response& r, std::string_view accept, const FixedFields& fixed) {
  return head_string(r, 11, true, {.kind = Framing::Kind::Switching, .accept = accept}, fixed);
}

template <class Stream>
Task<void> write_plain_error(Stream& stream, Status s, const Settings& settings) {
  // The framework's own page for a request that no route saw: none of the listener's fixed
  // fields, only the unrouted ones, which follow its Date.
  Response r = default_response(s);
  r.set_header("Date", date_now());
  const std::string& text = std::get<BytesBody>(r.body()).data;
  const std::string head = head_string(r, 11, false, {Framing::Kind::Length, text.size()}, unrouted_fields());
  co_await write_head_and_bytes(stream, head, text, settings);
}

template <class Stream>
Task<bool> write_response(Stream& stream, const Request& req, Response& r, bool keep_alive, const Settings& settings,
                          const FixedFields* fixed_fields) {
  Outgoing out = outgoing<Stream>(req, r, keep_alive, fixed_fields ? *fixed_fields : kNoFixedFields);
  if (out.kind == Outgoing::Kind::File)
    co_return co_await write_file(stream, std::move(out.buffer), out.size, *out.file, settings);
  if (out.kind == Outgoing::Kind::Stream)
    co_return co_await write_stream(stream, std::move(out.buffer), out.size, *out.stream, settings);
  auto [ec, n] = co_await write_head_and_bytes(stream, {out.buffer.get(), out.size}, out.body, settings);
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
