#pragma once
// SessionID: what the encrypted "session" cookie holds, the session's uuid and the nonce that must
// equal the stored session's nonce. Written as compact JSON {"uuid":"<36 characters>","nonce":N}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/session/uuid.hpp"

namespace tovek::http::session {

struct SessionID {
  Uuid uuid;
  uint64_t nonce = 0;

  friend bool operator==(const SessionID&, const SessionID&) = default;

  std::string to_json() const;
  // The object form, members in any order and others ignored, or the array form [uuid, nonce].
  // None when a member is missing or repeated, of the wrong type (the nonce an unsigned integer, the
  // uuid a text that is a UUID), or anything but white space follows the value.
  static std::optional<SessionID> parse(std::string_view json);
};

}  // namespace tovek::http::session
