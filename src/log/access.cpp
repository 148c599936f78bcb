/*
 * Builds one access-log line from the facts of a request and emits it when the logger takes that
 * level and target. The client field comes from the header's address if it parses, else from the
 * connection; the referer is percent-escaped on its way into the line.
 */
#include "log/access.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/core.h>

#include "log/log.hpp"

namespace tovek::log::access {
namespace {

// The canonical text of an IPv4 or IPv6 address; none when `text` is neither.
std::optional<std::string> canonical_ip(std::string_view text) {
  // inet_pton needs a NUL-terminated text, and an embedded NUL must not pass as its end.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out))
    return std::string(out);
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out))
    return std::string(out);
  return std::nullopt;
}

// Bytes 0x21 to 0x7E pass as they are: "a b" becomes "a%20b" and byte 0xC3 becomes "%C3". A '%'
// passes too, so the result can't be decoded back unambiguously.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string client_address(std::optional<std::string_view> real_ip,
                           std::optional<std::string_view> peer) {
  // A header that is no address falls through to the peer, which is copied without going through
  // canonical_ip.
  if (real_ip)
    if (auto ip = canonical_ip(*real_ip)) return std::move(*ip);
  if (peer) return std::string(*peer);
  return "-";
}

std::string access_message(const RequestFacts& f) {
  std::string out = "client=";
  out += client_address(f.real_ip, f.peer);
  out += " method=";
  out += f.method;
  out += " referer=";
  if (f.referer)
    append_escaped(out, *f.referer);
  else
    out += '-';
  out += " response=";
  // A response that set no status is logged as 200.
  out += fmt::format("{}", f.status.value_or(200));
  out += " uri=";
  out += f.path;
  if (f.query) {
    out += '?';
    out += *f.query;
  }
  return out;
}

void log_access(const RequestFacts& facts) {
  if (enabled(Level::Info, LOG_TARGET)) emit(Level::Info, LOG_TARGET, access_message(facts));
}

}  // namespace tovek::log::access
