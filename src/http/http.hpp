#pragma once
// The small routes of the web application that need no session, and the plain-HTTP listener's
// redirect to HTTPS.
//
// Mounted at "/" on both listeners: root_path_redirect, old_jurix_link_redirect, nowhere. At
// "/tovek/": tovek_ext_id. On the plain-HTTP listener only, at "/": acme_challenge and the
// catch-all handle_http_requests. None has an explicit rank, so on the plain-HTTP listener every
// route with a fixed first segment is tried before the catch-all ("/<_..>", rank -1) and every
// explicitly ranked route after it.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"
#include "web/route.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http {

// The request guard for the HTTPS address of a plain-HTTP request, built from its parts: the
// scheme https, the request's host without its port (else the configured `host`, else "0.0.0.0"),
// the configured `port` (9443 unless an integer in range), then the path and query as received. A
// request that is already secure (TLS, or the trusted proxy header saying "https") forwards with
// 200, so the next route serves it as it is; a request that yields no valid address fails with 400.
class HttpsRedirect {
 public:
  // The address text is made once per request and kept in the request's local cache.
  static web::Outcome<HttpsRedirect> from_request(web::Request& req, const config::ConfigStore& store);
  // The same on the process-wide configuration.
  static web::Outcome<HttpsRedirect> from_request(web::Request& req);

  // The address, written out.
  const std::string& uri() const { return uri_; }

 private:
  explicit HttpsRedirect(std::string uri) : uri_(std::move(uri)) {}
  std::string uri_;
};

// GET "/<_..>": 302 to the HttpsRedirect address. `store` must outlive the route; the overload
// without one reads the process-wide configuration.
web::Route handle_http_requests(const config::ConfigStore& store);
web::Route handle_http_requests();

// GET "/.well-known/acme-challenge/<key>": the key authorisation that the certificate store holds
// under the whole path for the token, as text; 404 when it holds none.
web::Route acme_challenge();
// The answer of acme_challenge for `key`, the decoded third segment: a forward with 422 when it
// is empty, 200 with the content, or error 404 after a WARN line.
web::Outcome<web::Response> answer_acme_challenge(std::string_view key);

// GET "/": 302 to "/tovek/".
web::Route root_path_redirect();
// GET "/tovek/jurix?<link>": 302 to "/tovek/#/" followed by the link, which the web client reads
// as its own route; a link that cannot be part of a URI (a space, a control character) gives 500.
web::Route old_jurix_link_redirect();
// GET "/nowhere/notfound": error 404. The host whitelist sends the requests it rejects here.
web::Route nowhere();
// GET "/extid" (mounted at "/tovek/"): the platform setting TOV_KORVEL_EXTENSION_ID as text; an
// empty text when it is not set or cannot be read.
web::Route tovek_ext_id();

}  // namespace tovek::http
