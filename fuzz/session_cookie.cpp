// The "session" cookie's reader: the value is opened under the listener's key and read as the
// SessionID JSON. The input is tried both as the opened JSON and as a sealed wire value.
//
// Properties: a value that reads as a SessionID writes back to JSON that reads as the same
// SessionID; sealing that JSON and opening it gives it back; a sealed value never opens under the
// name of another cookie.

#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "http/session/session_id.hpp"
#include "web/cookies.hpp"

namespace {

using namespace tovek;

const web::CookieKey& key() {
  static const web::CookieKey k = [] {
    std::array<std::uint8_t, 64> secret;
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return web::CookieKey::derive(secret);
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto opened = key().open("session", input)) (void)http::session::SessionID::parse(*opened);

  auto id = http::session::SessionID::parse(input);
  if (!id) return 0;
  const std::string json = id->to_json();
  FUZZ_CHECK(http::session::SessionID::parse(json) == id);
  const std::string sealed = key().seal("session", json);
  FUZZ_CHECK(key().open("session", sealed) == std::optional<std::string>(json));
  FUZZ_CHECK(!key().open("oidc_session_id", sealed));
  return 0;
}
