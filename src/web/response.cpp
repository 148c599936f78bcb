/*
 * Builds the ready-made kinds of Response, each a status with the body variant that
 * response_writer.cpp later picks its way of sending by. Content-Type is set here only for bodies
 * made from a string; framing fields are left to the writer.
 */
#include "web/response.hpp"

#include "web/uri.hpp"

namespace tovek::web {

namespace {
Response with_bytes(FieldValue type, std::string body) {
  Response r(200);
  r.headers().add("Content-Type", type);
  r.set_body(BytesBody{std::move(body)});
  return r;
}

// The target is checked before a Response exists, so a refused one never reaches the Location
// field.
Outcome<Response> redirect(Status s, std::string_view target) {
  if (!is_valid_uri_reference(target)) return error(500);
  Response r(s);
  r.headers().add("Location", target);
  return r;
}
}  // namespace

Response Response::text(std::string body) { return with_bytes("text/plain; charset=utf-8", std::move(body)); }
Response Response::html(std::string body) { return with_bytes("text/html; charset=utf-8", std::move(body)); }
Response Response::json(std::string body) { return with_bytes("application/json", std::move(body)); }
Response Response::bytes(std::string content_type, std::string body) {
  return with_bytes(content_type, std::move(body));
}
Response Response::empty(Status s) { return Response(s); }
Response Response::file(File f) {
  Response r(200);
  r.set_body(FileBody{std::move(f)});
  return r;
}
Response Response::stream(Status s, StreamNext next, std::optional<std::uint64_t> length) {
  Response r(s);
  r.set_body(StreamBody{std::move(next), length});
  return r;
}
Response Response::websocket(WsHandler handler) {
  Response r(101);
  r.set_body(WebSocketBody{std::move(handler)});
  return r;
}

Outcome<Response> redirect_found(std::string_view target) { return redirect(302, target); }
Outcome<Response> redirect_temporary(std::string_view target) { return redirect(307, target); }

// The page must stay a BytesBody, since write_plain_error takes it out with std::get. A status
// without a reason shows its code alone, with no trailing space.
Response default_response(Status s) {
  std::string text = std::to_string(s.code);
  if (!s.reason().empty()) {
    text += ' ';
    text += s.reason();
  }
  Response r = Response::html("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + text +
                              "</title></head><body><h1>" + text + "</h1></body></html>\n");
  // Response::html starts at 200, so the real status has to be put in afterwards.
  r.set_status(s);
  return r;
}

}  // namespace tovek::web
