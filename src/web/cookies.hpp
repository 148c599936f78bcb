#pragma once
// Cookies. A request has one CookieJar: it reads the request's Cookie header and collects the
// changes the request makes (additions and removals, plain or private). The changes survive
// forwards and error handlers and become Set-Cookie fields on the final response.
//
// Private cookies are encrypted and authenticated: AES-256-GCM under a key derived with
// HKDF-SHA256 from all 64 bytes of the application's secret key, with the cookie's name as
// associated data (a value cannot be moved to another cookie), a fresh 96-bit nonce for every
// value, and base64 of nonce || ciphertext || tag as the wire value. Any failure to open a value
// reads as no cookie.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovek::web {

enum class SameSite : unsigned char { Strict, Lax, None };

// Expiry of a cookie: left to the jar's default (one week ahead), the browser session (neither
// Max-Age nor Expires), or an instant written as Expires. The instant is held in seconds, so that
// every date a cookie can carry (up to the year 9999) is representable.
struct SessionExpiry {};
using Expiry = std::variant<std::monostate, SessionExpiry, std::chrono::sys_seconds>;

struct Cookie {
  std::string name{};
  std::string value{};
  // Unset attributes get the jar's defaults when the cookie is added: Path "/", SameSite Strict,
  // HttpOnly, Expires one week ahead, and Secure on a TLS listener.
  std::optional<std::string> path{};
  std::optional<std::string> domain{};
  std::optional<std::chrono::seconds> max_age{};
  Expiry expires{};
  std::optional<bool> secure{};
  std::optional<bool> http_only{};
  std::optional<SameSite> same_site{};

  // The Set-Cookie field value, attributes in the order Path, Domain, Max-Age, Expires, Secure,
  // HttpOnly, SameSite (only those that are set; none are defaulted here).
  std::string to_set_cookie() const;
};

// The AES-256-GCM key of private cookies, derived from the 64-byte secret key.
class CookieKey {
 public:
  // HKDF-SHA256 over all 64 bytes (no salt, a fixed info label). Never fails on valid input.
  static CookieKey derive(std::span<const std::uint8_t, 64> secret);
  CookieKey() = default;  // all zero: only as a placeholder before derive

  // The wire value of a private cookie `name` holding `value`. Empty on a crypto failure (which
  // OpenSSL reports only when out of memory).
  std::string seal(std::string_view name, std::string_view value) const;
  // The value sealed under `name`, or none when the text is not one (tampered, other key, other
  // name, not base64, too short).
  std::optional<std::string> open(std::string_view name, std::string_view sealed) const;

 private:
  std::array<std::uint8_t, 32> key_{};
};

class CookieJar {
 public:
  // The jar of a request whose Cookie header(s) are `cookie_headers`; `tls` selects the Secure
  // default. `key` must outlive the jar.
  CookieJar(std::vector<std::string_view> cookie_headers, const CookieKey* key, bool tls);
  CookieJar() = default;

  // The value of a plain cookie: a pending addition first, none when a removal is pending, else the
  // first cookie of that name the request carried (values are taken as they are, quotes included).
  std::optional<std::string> get(std::string_view name) const;
  // The opened value of a private cookie, under the same rules; a value that does not open is none.
  std::optional<std::string> get_private(std::string_view name) const;

  // Queues `cookie` (replacing an earlier change of the same name) with defaults for unset attributes.
  void add(Cookie cookie);
  // As add, with the value sealed.
  void add_private(Cookie cookie);
  // Removing a cookie that the request carried queues a removal (empty value, Path "/" unless
  // given, Max-Age=0 and an Expires in the past); removing one it did not carry only cancels a
  // pending addition.
  void remove(std::string_view name, std::optional<std::string> path = std::nullopt);

  // The Set-Cookie values of the pending changes, in the order their names were first changed.
  std::vector<std::string> delta() const;
  bool has_changes() const { return !changes_.empty(); }

 private:
  struct Change {
    std::string name;
    std::optional<Cookie> added;      // none: a removal
    std::optional<std::string> plain;  // the plain value of an added private cookie, for reads
    Cookie removal;                    // the removal cookie when `added` is none
  };
  const Change* find_change(std::string_view name) const;
  std::optional<std::string_view> original(std::string_view name) const;
  void apply_defaults(Cookie& c) const;

  std::vector<std::pair<std::string_view, std::string_view>> original_;
  std::vector<Change> changes_;
  const CookieKey* key_ = nullptr;
  bool tls_ = false;
};

// Formats an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"). Instants before year 1 or after 9999 are
// clamped to what the format can show.
std::string http_date(std::chrono::sys_seconds t);
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace tovek::web
