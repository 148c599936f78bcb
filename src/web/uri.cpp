#include "web/uri.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/path_segment.hpp"
#include "util/text.hpp"
#include "web/detail/host_readers.hpp"
#include "web/url.hpp"

namespace tovek::web {

std::optional<std::string> decode_segment(std::string_view raw) { return path_segment::decode(raw); }

std::optional<std::string> decode_form_component(std::string_view raw) {
  return path_segment::percent_decode(raw, true);
}

namespace {
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// A table, since a Host field is read through it on every request.
constexpr auto kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  return t;
}();
bool is_unreserved(unsigned char c) { return kUnreserved[c]; }

bool is_sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      append_escape(out, c);
  }
  return out;
}

namespace {
std::vector<std::string_view> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for_each_piece(text, separator, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}
}  // namespace

std::vector<std::string_view> split_path(std::string_view raw_path) { return split_nonempty(raw_path, '/'); }

std::vector<std::string_view> split_query(std::string_view raw_query) { return split_nonempty(raw_query, '&'); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Unreserved characters, sub-delimiters and valid escapes.
bool is_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      if (i + 2 >= name.size() || !text::is_hex_digit(name[i + 1]) || !text::is_hex_digit(name[i + 2]))
        return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// The authority of a URI or relative reference as RFC 3986 delimits it (after "//", up to the first
// "/", "?" or "#"); none when the text has none.
std::optional<std::string_view> authority_of(std::string_view text) {
  std::size_t at = 2;
  if (!text.starts_with("//")) {
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
      ++i;
    if (text.substr(i, 3) != "://") return std::nullopt;
    at = i + 3;
  }
  const std::size_t end = std::min(text.find_first_of("/?#", at), text.size());
  return text.substr(at, end - at);
}

boost::urls::string_view as_read(std::string_view text) { return {text.data(), text.size()}; }

// True unless a path follows the authority without a "/", where RFC 3986 lets none.
bool authority_ends_well(const boost::urls::url_view& url) {
  const auto path = url.encoded_path();
  return !url.has_authority() || path.empty() || path.front() == '/';
}

using Grammar = boost::urls::result<boost::urls::url_view> (*)(boost::urls::string_view);

// `text` read by one of the URL grammar's rules, as RFC 3986 reads it (web/url.hpp). Where the
// grammar has let a path follow the authority, the authority's host must begin with a digit and be
// a reg-name, and its port digits: the grammar then reads the text with the name "h" in the host's
// place, and the host goes back in as a name. Any other such text is no URI.
Expected<boost::urls::url, std::string> read_url(std::string_view text, Grammar grammar) {
  auto url = grammar(as_read(text));
  if (!url) return make_unexpected(url.error().message());
  if (authority_ends_well(*url)) return boost::urls::url(*url);
  const auto invalid = [] { return make_unexpected(std::string("invalid authority")); };
  const auto authority = authority_of(text);
  if (!authority) return invalid();
  const std::size_t user = authority->rfind('@');
  const std::string_view host_port = authority->substr(user == std::string_view::npos ? 0 : user + 1);
  const std::size_t colon = host_port.find(':');
  const std::string_view host = host_port.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? "" : host_port.substr(colon + 1);
  if (host.empty() || !is_digit(host.front()) || !is_reg_name(host) || !std::all_of(port.begin(), port.end(), is_digit))
    return invalid();
  const auto host_at = static_cast<std::size_t>(host.data() - text.data());
  const std::string stand_in = std::string(text.substr(0, host_at)) + "h" + std::string(text.substr(host_at + host.size()));
  auto again = grammar(as_read(stand_in));
  if (!again || !authority_ends_well(*again)) return invalid();
  boost::urls::url out(*again);
  // A name: never a whole IPv4 address here (the grammar would have read that), so nothing of it
  // is escaped and the buffer is the text again.
  out.set_encoded_host_name(*boost::urls::make_pct_string_view(as_read(host)));
  if (std::string_view(out.buffer().data(), out.buffer().size()) != text) return invalid();
  return out;
}

}  // namespace

bool is_valid_uri_reference(std::string_view target) {
  return !text::has_control(target) && read_url(target, boost::urls::parse_uri_reference).has_value();
}

bool is_valid_absolute_uri(std::string_view text) {
  return !text::has_control(text) && read_url(text, boost::urls::parse_uri).has_value();
}

Expected<boost::urls::url, std::string> parse_uri(std::string_view text) {
  return read_url(text, boost::urls::parse_uri);
}

Expected<boost::urls::url, std::string> parse_absolute_uri(std::string_view text) {
  return read_url(text, boost::urls::parse_absolute_uri);
}

std::string Host::to_string() const {
  if (!port) return name;
  return name + ":" + std::to_string(*port);
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

namespace {

// `value` as reg-name [":" port] and nothing else: a name of unreserved characters, sub-delimiters
// and valid escapes.
std::optional<Host> parse_reg_name_host(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  const std::string_view name = value.substr(0, colon);
  if (name.empty() || !is_reg_name(name)) return std::nullopt;
  Host h{std::string(name), std::nullopt};
  if (colon != std::string_view::npos) {
    h.port = parse_port(value.substr(colon + 1));
    if (!h.port) return std::nullopt;
  }
  return h;
}

}  // namespace

// Read in one pass. The answer is the grammar's for the same text (fuzz/host_readers.cpp).
std::optional<Host> parse_plain_host(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && is_unreserved(static_cast<unsigned char>(value[i]))) ++i;
  if (i == 0) return std::nullopt;
  Host h;
  if (i < value.size()) {
    if (value[i] != ':') return std::nullopt;
    h.port = parse_port(value.substr(i + 1));
    if (!h.port) return std::nullopt;
  }
  h.name = std::string(value.substr(0, i));
  return h;
}

std::optional<Host> parse_grammar_host(std::string_view value) {
  auto r = boost::urls::parse_authority(boost::urls::string_view(value.data(), value.size()));
  // Boost.URL takes a host that begins with an IPv4 address for that address and then refuses the
  // rest ("10.0.0.1.nip.io"); RFC 3986 reads such a host as a reg-name, since only a whole host
  // that matches IPv4address is one.
  if (!r) return parse_reg_name_host(value);
  if (r->has_userinfo()) return std::nullopt;
  auto host = r->encoded_host_address();
  if (host.empty()) return std::nullopt;
  // The host text as sent, brackets of an IPv6 literal kept.
  auto hp = std::string_view(r->encoded_host_and_port().data(), r->encoded_host_and_port().size());
  Host h;
  h.name = std::string(hp);
  if (r->has_port()) {
    h.name = std::string(hp.substr(0, hp.rfind(':')));
    // "host:" names no port: refused, as is one above 65535.
    h.port = parse_port(std::string_view(r->port().data(), r->port().size()));
    if (!h.port) return std::nullopt;
  }
  if (text::has_control(h.name)) return std::nullopt;
  return h;
}

std::optional<Host> parse_host(std::string_view value) {
  value = text::trim_ows(value);
  if (value.empty()) return std::nullopt;
  if (auto plain = parse_plain_host(value)) return plain;
  return parse_grammar_host(value);
}

namespace {

// A character a path segment holds as it is: unreserved, a sub-delimiter, ':' or '@'.
bool is_pchar(unsigned char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// `text` with its valid escapes kept and every other character that a path (or, with `query`, a
// query) cannot hold escaped; none when a '%' starts no valid escape.
std::optional<std::string> escape_component(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return std::nullopt;
      out.append(text.substr(i, 3));
      i += 2;
    } else if (is_pchar(c) || c == '/' || (query && c == '?')) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> build_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                                     std::string_view path, std::optional<std::string_view> query) {
  if (path.empty() || path.front() != '/') return std::nullopt;

  // A listen address may be written as a bare IPv6 literal; in a URL it stands in brackets.
  std::string host_text(host);
  unsigned char v6[16];
  if (host_text.find('\0') == std::string::npos && inet_pton(AF_INET6, host_text.c_str(), v6) == 1)
    host_text = "[" + host_text + "]";
  auto parsed = parse_host(host_text);
  if (!parsed || parsed->port || parsed->name != host_text) return std::nullopt;

  auto escaped_path = escape_component(path, false);
  if (!escaped_path) return std::nullopt;
  std::string url = std::string(scheme) + "://" + parsed->name + ":" + std::to_string(port) + *escaped_path;
  if (query) {
    auto escaped_query = escape_component(*query, true);
    if (!escaped_query) return std::nullopt;
    url += '?';
    url += *escaped_query;
  }
  // Each part was checked on its own; the whole must read back as the URL it was made from.
  if (!is_valid_absolute_uri(url)) return std::nullopt;
  return url;
}

}  // namespace tovek::web
