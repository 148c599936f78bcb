#pragma once
// Uuid: the 128-bit identifier of a session, a plain value with equality and a hash, and its
// 36-character text form (lower-case hexadecimal in groups of 8, 4, 4, 4 and 12).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::http::session {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string to_string() const;
  // The 36-character form, hexadecimal digits of either case; anything else is nothing.
  static std::optional<Uuid> parse(std::string_view text);
  // A new time-ordered identifier (version 7): the Unix time in milliseconds in the first 48 bits,
  // then the version and variant bits around 74 bits from the system's random source, which make
  // the identifier of a session unguessable. Stops the process when the random source fails, as
  // no identifier may then be handed out.
  static Uuid new_v7();

  unsigned version() const { return bytes[6] >> 4; }
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace tovek::http::session

template <>
struct std::hash<tovek::http::session::Uuid> : tovek::http::session::UuidHash {};
