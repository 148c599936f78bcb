#pragma once
// Response: a status, header fields and one body of these kinds:
//   empty   no body (Content-Length 0, or none for 1xx/204/304);
//   bytes   a body in memory (text, HTML, JSON and raw bytes with a content type);
//   file    an open file sent in pieces, never read whole into memory, or a small file's bytes read
//           once (File::read_whole), sent with the head;
//   stream  pieces produced by a coroutine as they come (chunked unless the length is known);
//   websocket  a 101 answer after which the handler runs on the upgraded connection.
// Response hooks see every response before it is sent, whatever its kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/file.hpp"
#include "web/headers.hpp"
#include "web/outcome.hpp"
#include "web/status.hpp"
#include "web/task.hpp"
#include "web/websocket.hpp"

namespace tovek::web {

struct EmptyBody {};
struct BytesBody {
  std::string data;
};
struct FileBody {
  File file;
};
// The next piece of a stream: a piece, none at the end, or an error (the connection then ends
// without finishing the body, so the client sees the answer cut off).
using StreamNext = std::function<Task<Expected<std::optional<std::string>, Error>>()>;
struct StreamBody {
  StreamNext next;
  std::optional<std::uint64_t> length;  // sent as Content-Length when known, else chunked
};
struct WebSocketBody {
  WsHandler handler;
};
using Body = std::variant<EmptyBody, BytesBody, FileBody, StreamBody, WebSocketBody>;

class Response {
 public:
  Response() = default;
  explicit Response(Status s) : status_(s) {}

  static Response text(std::string body);   // 200 text/plain; charset=utf-8
  static Response html(std::string body);   // 200 text/html; charset=utf-8
  static Response json(std::string body);   // 200 application/json
  static Response bytes(std::string content_type, std::string body);  // 200 with that type
  static Response empty(Status s);          // no body, no Content-Type
  // 200 with the file as body (known length); no Content-Type unless the caller sets one.
  static Response file(File f);
  static Response stream(Status s, StreamNext next, std::optional<std::uint64_t> length = std::nullopt);
  // 101 Switching Protocols; the server completes the upgrade, then runs `handler`. Only for a
  // request that passed the WebSocket guard (Request::websocket).
  static Response websocket(WsHandler handler);

  Status status() const { return status_; }
  void set_status(Status s) { status_ = s; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  bool has_header(std::string_view name) const { return headers_.contains(name); }
  // False for a field that cannot be written (Headers::set, Headers::add), which is left out.
  // These are the answer's own fields; the listener's fixed fields meet them by the one rule of
  // web/fixed_fields.hpp: a configured header of the same name replaces the route's value, a
  // security field leaves it as it is (and the log says so), and a framing field (Content-Length,
  // Transfer-Encoding, Connection) is the head writer's own.
  bool set_header(FieldName name, FieldValue value) { return headers_.set(name, value); }
  bool add_header(FieldName name, FieldValue value) { return headers_.add(name, value); }

  Body& body() { return body_; }
  const Body& body() const { return body_; }
  void set_body(Body b) { body_ = std::move(b); }
  // Replaces the body by `data` held in memory (the whitelist's rewrite).
  void set_body_text(std::string data) { body_ = BytesBody{std::move(data)}; }
  bool is_websocket() const { return std::holds_alternative<WebSocketBody>(body_); }

 private:
  Status status_{200};
  Headers headers_;
  Body body_;
};

// The one redirect helper: 302 Found (or 307 Temporary Redirect) with `target` as Location and no
// body. A target that is not a valid URI reference, or that holds CR, LF or another control
// character, makes the answer error 500 instead.
Outcome<Response> redirect_found(std::string_view target);
Outcome<Response> redirect_temporary(std::string_view target);

// The framework's own answer for a status no handler renders: "<code> <reason>" as a small HTML page.
Response default_response(Status s);

}  // namespace tovek::web
