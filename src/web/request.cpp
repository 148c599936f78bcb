/*
 * Answers what guards and handlers ask of one HTTP request, reading the message, matched route,
 * settings and caches held in the shared Impl. A request enters through make() or an already
 * filled Impl, and adopt() settles its method, host and target before the accessors are used. Path
 * guards depend on the segments and route that routing leaves in Impl, while query and header
 * guards parse the stored text at each call. Guards report through Outcome: forward for input that
 * does not fit, error where the route lacks the parameter asked for or a WebSocket request's body
 * was cut.
 */
#include "web/detail/request_impl.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/path_segment.hpp"
#include "util/text.hpp"
#include "web/detail/request_target.hpp"
#include "web/detail/router.hpp"
#include "web/detail/typed_slots.hpp"
#include "web/headers.hpp"
#include "web/settings.hpp"
#include "web/uri.hpp"

namespace tovek::web {

namespace http = boost::beast::http;

namespace {

// Stands in when Impl carries no settings, as after make(). The static object lives to the end of
// the program, so settings() can hand out a reference to it.
const Settings& default_settings() {
  static const Settings s;
  return s;
}


// inet_pton wants a NUL-terminated string, which a view does not promise, hence the copy. The 16
// bytes of the buffer hold the larger of the two results, an IPv6 address.
bool is_ip_address(std::string_view text) {
  std::string t(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// Plain ASCII ranges keep the answer independent of the locale. An empty string passes, here and
// in the two tests below, so callers check the length as well.
bool is_alpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool is_digit(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A language identifier (language[-script][-region][-variant...]), normalised: language and
// variants in lower case, script in title case, region in upper case; none when not valid.
std::optional<std::string> language_identifier(std::string_view text) {
  // The loop runs while i <= size, so there is at least one part even for empty text, and parts[0]
  // exists. A trailing separator gives an empty last part: "en-" splits into "en" and "", and the
  // empty one fails the variant test below.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find_first_of("-_", i);
    if (j == std::string_view::npos) j = text.size();
    parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return s;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
    return s;
  };
  std::size_t k = 0;
  const std::string& lang = parts[k];
  // Four letters are left out because that length marks a script. The wildcard "*" fails here too,
  // so it never reaches the list of accepted languages.
  if (!is_alpha(lang) || !((lang.size() >= 2 && lang.size() <= 3) || (lang.size() >= 5 && lang.size() <= 8)))
    return std::nullopt;
  std::string out = lower(lang);
  ++k;
  // Script and region are optional but keep their order: each test either takes the current part
  // and moves on, or leaves it for the next. "zh_hant_tw" becomes "zh-Hant-TW"; in "en-us-latn"
  // the script comes after the region, is tried as a variant and refuses the whole identifier.
  if (k < parts.size() && parts[k].size() == 4 && is_alpha(parts[k])) {
    std::string s = lower(parts[k]);
    // The string was lowered just above and is all letters, so subtracting 32 gives the ASCII
    // capital.
    s[0] = static_cast<char>(s[0] - 32);
    out += "-" + s;
    ++k;
  }
  if (k < parts.size() && ((parts[k].size() == 2 && is_alpha(parts[k])) || (parts[k].size() == 3 && is_digit(parts[k])))) {
    out += "-" + upper(parts[k]);
    ++k;
  }
  // Whatever is left must be a variant: 5 to 8 letters or digits, or 4 that begin with a digit, as
  // in "de-1996". One bad part refuses the whole text, so extensions such as "en-u-ca" give none.
  for (; k < parts.size(); ++k) {
    const std::string& v = parts[k];
    bool ok = is_alnum(v) && ((v.size() >= 5 && v.size() <= 8) || (v.size() == 4 && v[0] >= '0' && v[0] <= '9'));
    if (!ok) return std::nullopt;
    out += "-" + lower(v);
  }
  return out;
}

}  // namespace

// In absolute form the authority replaces the Host field, and the stored target is cut down to its
// origin form, so raw_path() and raw_query() need not know the other form. Otherwise the Host
// field already parsed is moved in, which may be none. The message must have been started before
// this call.
void Request::Impl::adopt(RequestHead&& head) {
  method = head.method;
  if (head.target && head.target->form == TargetForm::Absolute) {
    // The target was refused unless its authority is a host.
    host = parse_host(head.target->authority);
    msg.set_target(head.target->origin);
  } else {
    host = std::move(head.host_field);
  }
}

// Built at the first call and kept, so changes made to the jar are seen by later callers. Several
// Cookie fields are gathered in one jar. The const cookies() comes here as well and may therefore
// be what builds it.
CookieJar& Request::Impl::cookie_jar() {
  if (!jar) {
    std::vector<std::string_view> headers;
    msg.each(http::field::cookie, [&](const RequestMessage::Field& f) { headers.push_back(f.value); });
    jar.emplace(std::move(headers), key, peer.tls);
  }
  return *jar;
}

Request Request::make(Method method, std::string_view target, std::vector<std::pair<std::string, std::string>> headers,
                      std::string body, Peer peer) {
  auto impl = std::make_unique<Impl>();
  // 11 stands for HTTP/1.1, the lowest version websocket() accepts.
  impl->msg.start(method == Method::Other ? "OTHER" : method_name(method), target, 11);
  for (auto& [n, v] : headers) impl->msg.insert(n, v);
  impl->msg.body = std::move(body);
  impl->peer = std::move(peer);
  impl->shutdown = ShutdownHandle();
  // As the listener reads a head, without its refusals: a target in no accepted form is kept, and
  // the first of several Host fields counts.
  RequestHead head;
  // Read back from the stored text, so method() and method_text() come from the same word.
  head.method = parse_method(impl->msg.method_string());
  head.target = parse_request_target(head.method, target);
  if (const auto* h = impl->msg.find(http::field::host)) head.host_field = parse_host(h->value);
  impl->adopt(std::move(head));
  return Request(std::move(impl));
}

// The constructor, destructor and moves are defined here because the header only declares Impl,
// and unique_ptr needs the complete type to delete it.
Request::Request(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

Method Request::method() const { return impl_->method; }
std::string_view Request::method_text() const { return impl_->msg.method_string(); }
std::string_view Request::target() const { return impl_->target(); }

// Without a '?' find answers npos and substr then takes the whole target.
std::string_view Request::raw_path() const {
  std::string_view t = impl_->target();
  return t.substr(0, t.find('?'));
}

// "/a?" has an empty query while "/a" has none; query_value() and query_fields() stop early on the
// second.
std::optional<std::string_view> Request::raw_query() const {
  std::string_view t = impl_->target();
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

// The decoded segments belong to the old path and must go with it; the new path has to be routed
// before the segment guards can be used. Method and host stay as they were.
void Request::set_uri(std::string path_and_query) {
  impl_->msg.set_target(path_and_query);
  impl_->segments.clear();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  const auto* f = impl_->msg.find(name);
  if (!f) return std::nullopt;
  return f->value;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  impl_->msg.each(name, [&](const RequestMessage::Field& f) { out.push_back(f.value); });
  return out;
}

void Request::for_each_header(const std::function<void(std::string_view, std::string_view)>& fn) const {
  impl_->msg.for_each([&](const RequestMessage::Field& f) { fn(f.name_string, f.value); });
}

std::string_view Request::body() const { return impl_->msg.body; }
bool Request::body_truncated() const { return impl_->truncated; }

std::optional<Host> Request::host() const { return impl_->host; }

// The header value must be one address as a whole: a comma-separated list fails the test and the
// peer's address is used instead.
std::string Request::client_ip() const {
  if (auto v = header(settings().real_ip_header)) {
    auto t = text::trim_ows(*v);
    if (is_ip_address(t)) return std::string(t);
  }
  return impl_->peer.address.empty() ? std::string("-") : impl_->peer.address;
}

const Peer& Request::peer() const { return impl_->peer; }
bool Request::is_tls() const { return impl_->peer.tls; }

// Without a configured proxy header the request's own fields have no say in the answer. The value
// is compared without regard to case or surrounding blanks.
bool Request::is_secure() const {
  if (impl_->peer.tls) return true;
  const auto& proxy = settings().proxy_proto_header;
  if (!proxy) return false;
  auto v = header(*proxy);
  return v && iequals(text::trim_ows(*v), "https");
}

// Splits the header at commas, normalises each tag and sorts by weight. "fr;q=0.5, en-us, de"
// gives "en-US", "de", "fr": the two without a weight count as 1 and keep their order.
std::vector<std::string> Request::accept_languages() const {
  std::vector<std::string> out;
  auto h = header("Accept-Language");
  if (!h) return out;
  struct Entry {
    double q;
    std::size_t order;
    std::string id;
  };
  std::vector<Entry> entries;
  std::string_view v = *h;
  std::size_t i = 0, order = 0;
  while (i <= v.size()) {
    std::size_t comma = v.find(',', i);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view item = v.substr(i, comma - i);
    i = comma + 1;
    std::string compact;  // blanks are ignored anywhere in the header
    for (char c : item)
      if (c != ' ' && c != '\t') compact.push_back(c);
    if (compact.empty()) continue;
    double q = 1.0;
    std::string_view tag = compact;
    auto semi = tag.find(';');
    if (semi != std::string_view::npos) {
      std::string_view params = tag.substr(semi + 1);
      tag = tag.substr(0, semi);
      // A weight is read when it comes first among the parameters; otherwise the entry keeps 1.
      // stod throws on text that is no number or is out of range, and the entry then sinks to
      // weight 0 instead of being dropped.
      if (params.substr(0, 2) == "q=") {
        try {
          q = std::stod(std::string(params.substr(2)));
        } catch (...) {
          q = 0;
        }
        // "nan" reads as a number that compares with none, which would leave the entries around
        // it unordered: take it as the weight that cannot be read.
        if (std::isnan(q)) q = 0;
      }
    }
    if (tag.empty()) continue;
    if (auto id = language_identifier(tag)) entries.push_back({q, order++, std::move(*id)});
  }
  // Stability matters: entries of equal weight must stay in the order the client sent them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.q > b.q; });
  for (auto& e : entries) out.push_back(std::move(e.id));
  return out;
}

CookieJar& Request::cookies() { return impl_->cookie_jar(); }
const CookieJar& Request::cookies() const { return impl_->cookie_jar(); }

// A new slot is null until local<T>() fills it. If init() throws, the slot stays null and the next
// call tries again; local_find() answers null for such a slot just as for a missing one.
std::shared_ptr<void>& Request::local_slot(std::type_index t) {
  if (auto* slot = find_typed_slot(impl_->locals, t)) return slot->second;
  impl_->locals.emplace_back(t, nullptr);
  return impl_->locals.back().second;
}

void* Request::local_find(std::type_index t) const {
  auto* slot = find_typed_slot(impl_->locals, t);
  return slot ? slot->second.get() : nullptr;
}

const SharedState* Request::shared_state() const { return impl_->state; }

namespace {
// The index of the path parameter `name` in the current route, or none.
std::optional<std::size_t> param_index(const RouteEntry* route, std::string_view name, Segment::Kind kind) {
  // No route is set outside routing; callers turn the missing index into their error 500.
  if (!route) return std::nullopt;
  const auto& path = route->tmpl.path;
  // The position in the template doubles as the position in the decoded path. In "/users/<id>" the
  // parameter is at 1, and so is its value in "/users/7". Comparing the kind keeps a fixed word of
  // the same text from being taken for the parameter.
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i].kind == kind && path[i].text == name) return i;
  return std::nullopt;
}
}  // namespace

Outcome<std::string> Request::param(std::string_view name) const {
  // A route matches only a path whose every segment decodes.
  const auto decoded = impl_->segments.decoded();
  auto i = param_index(impl_->route, name, Segment::Kind::Dynamic);
  // Asking for a name the route does not declare is a mistake in the application, not in the
  // request, hence an error and not a forward.
  if (!i || *i >= decoded.size()) {
    TLOG_ERROR("web", "Route {} has no parameter <{}>.", route_name(), name);
    return error(500);
  }
  return std::string(decoded[*i]);
}

std::span<const std::string_view> Request::path_segments() const { return impl_->segments.decoded(); }

Outcome<std::span<const std::string_view>> Request::segments(std::string_view name) const {
  auto i = param_index(impl_->route, name, Segment::Kind::Trailing);
  if (!i) {
    TLOG_ERROR("web", "Route {} has no parameter <{}..>.", route_name(), name);
    return error(500);
  }
  const auto decoded = impl_->segments.decoded();
  // A trailing parameter may have matched nothing: for "/files/<rest..>" and the path "/files" the
  // index is 1 and so is the size, which gives an empty span. The minimum keeps subspan within its
  // precondition.
  return decoded.subspan(std::min(*i, decoded.size()));
}

Outcome<std::string> Request::segments_path(std::string_view name, bool allow_dotfiles) const {
  auto segs = segments(name);
  // Passes on the outcome of segments() unchanged, so an unknown parameter stays a 500 and is not
  // mistaken for a refused path.
  if (!segs) return segs.declined();
  auto path = path_segment::relative_path(*segs, allow_dotfiles);
  if (!path) {
    TLOG_INFO("web::request", "Route {}: segment '{}' is refused as a file path.", route_name(), path.error());
    return forward(422);
  }
  return std::move(*path);
}

Outcome<std::optional<std::string>> Request::query_value(std::string_view name) const {
  auto q = raw_query();
  if (!q) return std::optional<std::string>{};
  // Pieces whose name does not decode are skipped, so garbage elsewhere in the query does not fail
  // this field. The first piece with the right name decides, even when its value fails to decode.
  // Only the first '=' splits: "a=b=c" has the value "b=c".
  for (std::string_view piece : split_query(*q)) {
    std::size_t eq = piece.find('=');
    auto n = decode_form_component(piece.substr(0, eq));
    if (!n || *n != name) continue;
    auto v = decode_form_component(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!v) {
      TLOG_INFO("web::request", "Query field {} cannot be decoded.", name);
      return forward(422);
    }
    return std::optional<std::string>(std::move(*v));
  }
  return std::optional<std::string>{};
}

Outcome<FormFields> Request::query_fields() const {
  auto q = raw_query();
  if (!q) return FormFields{};
  auto all = parse_urlencoded(*q);
  if (!all) {
    TLOG_INFO("web::request", "Query form error: {}", all.error());
    return forward(422);
  }
  // Drop the pieces that the route's fixed words consumed.
  std::vector<std::string> words;
  if (impl_->route && impl_->route->tmpl.query)
    for (const auto& part : *impl_->route->tmpl.query)
      if (part.kind == QueryPart::Kind::Fixed) words.push_back(part.text);
  // Nothing to filter out, so the parsed fields are moved on without a rebuild.
  if (words.empty()) return std::move(*all);
  FormFields out;
  for (const auto& f : *all) {
    // Parsing no longer tells "debug" from "debug=", so a field with an empty value is compared in
    // both spellings. A fixed word "v=1" drops each "v=1" but keeps "v=2".
    std::string piece = f.value.empty() ? f.name : f.name + "=" + f.value;
    if (std::find(words.begin(), words.end(), piece) != words.end() ||
        std::find(words.begin(), words.end(), f.name + "=" + f.value) != words.end())
      continue;
    out.push(f.name, f.value);
  }
  return out;
}

Outcome<FormFields> Request::form() const {
  // The truncation flag goes along so that a cut body is not taken for a complete form. The
  // outcome is returned as it is; the branches below differ in their log text alone.
  auto r = parse_form_body(header("Content-Type"), body(), body_truncated(), settings().limits.forms);
  if (!r) {
    if (r.is_forward())
      TLOG_INFO("web::request", "Route {}: the body is not a form (status {}).", route_name(), r.status().code);
    else
      TLOG_INFO("web::request", "Route {}: the form body is refused (status {}).", route_name(), r.status().code);
  }
  return r;
}

namespace {
constexpr RefusalField WEBSOCKET_VERSIONS[] = {{"Sec-WebSocket-Version", "13"}};
}  // namespace

Outcome<std::monostate> Request::websocket() const {
  // Looks through the comma-separated lists of all fields of that name, ignoring case, so
  // "keep-alive, Upgrade" holds the token "upgrade".
  auto has_token = [&](std::string_view field, std::string_view token) {
    for (std::string_view v : header_values(field)) {
      std::size_t i = 0;
      while (i <= v.size()) {
        std::size_t c = v.find(',', i);
        if (c == std::string_view::npos) c = v.size();
        if (iequals(text::trim_ows(v.substr(i, c - i)), token)) return true;
        i = c + 1;
      }
    }
    return false;
  };
  // The key is the base64 form of 16 bytes (RFC 6455, 4.2.1); anything else is no handshake.
  auto key_ok = [](std::string_view key) {
    auto bytes = base64::decode(text::trim_ows(key));
    return bytes && bytes->size() == 16;
  };
  // Each field at most once (RFC 6455, 11.3.1 and 11.3.5): of two, the server and a proxy could
  // each read another.
  auto version = header_values("Sec-WebSocket-Version");
  auto key = header_values("Sec-WebSocket-Key");
  // The handshake is an HTTP/1.1 GET (RFC 6455, 4.1): an HTTP/1.0 client knows no 101.
  if (impl_->msg.version() < 11 || impl_->method != Method::Get || !has_token("Connection", "upgrade") ||
      !has_token("Upgrade", "websocket"))
    return forward(400);
  // An upgrade in a version this server does not speak, or in none, is told the one it does
  // (RFC 6455, 4.4), whatever else is wrong with it.
  if (version.size() != 1 || text::trim_ows(version[0]) != "13") return forward(400, WEBSOCKET_VERSIONS);
  if (key.size() != 1 || !key_ok(key[0])) return forward(400);
  // A client may use the new protocol only once its request is sent whole; bytes of a body
  // left unread are no frames.
  if (impl_->truncated) return error(413);
  return std::monostate{};
}

std::string_view Request::route_name() const {
  return impl_->route ? std::string_view(impl_->route->route.name) : std::string_view{};
}

ShutdownHandle Request::shutdown() const { return impl_->shutdown; }

// Steps are appended, which gives the registration order in which they are to run.
void Request::defer(std::function<Task<void>(Request&)> step) { impl_->deferred.push_back(std::move(step)); }

const Settings& Request::settings() const { return impl_->settings ? *impl_->settings : default_settings(); }

}  // namespace tovek::web
