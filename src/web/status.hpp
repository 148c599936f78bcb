#pragma once
// HTTP status codes with their reason phrases. A Status is a plain number; the table of known codes
// decides which numbers a response may carry (anything else is answered as 500).

#include <cstdint>
#include <string_view>

namespace tovek::web {

struct Status {
  std::uint16_t code = 200;

  constexpr Status() = default;
  constexpr Status(std::uint16_t c) : code(c) {}  // NOLINT: implicit, so that forward(422) reads well

  // True for the codes of the known table: 100-102, 200-208, 226, 300-305, 307, 308, 400-418,
  // 421-424, 426, 428, 429, 431, 451, 500-508, 510, 511.
  static bool is_known(std::uint16_t code);
  // The reason phrase ("Not Found"); "" for an unknown code.
  std::string_view reason() const;

  constexpr bool is_error() const { return code >= 400; }
  friend constexpr bool operator==(Status a, Status b) { return a.code == b.code; }
};

namespace status {
inline constexpr Status Continue{100};
inline constexpr Status SwitchingProtocols{101};
inline constexpr Status Ok{200};
inline constexpr Status NoContent{204};
inline constexpr Status Found{302};
inline constexpr Status SeeOther{303};
inline constexpr Status NotModified{304};
inline constexpr Status TemporaryRedirect{307};
inline constexpr Status BadRequest{400};
inline constexpr Status Unauthorized{401};
inline constexpr Status Forbidden{403};
inline constexpr Status NotFound{404};
inline constexpr Status MethodNotAllowed{405};
inline constexpr Status RequestTimeout{408};
inline constexpr Status PayloadTooLarge{413};
inline constexpr Status UriTooLong{414};
inline constexpr Status UnsupportedMediaType{415};
inline constexpr Status ExpectationFailed{417};
inline constexpr Status UnprocessableEntity{422};
inline constexpr Status HeaderFieldsTooLarge{431};
inline constexpr Status InternalServerError{500};
inline constexpr Status NotImplemented{501};
inline constexpr Status BadGateway{502};
inline constexpr Status ServiceUnavailable{503};
inline constexpr Status HttpVersionNotSupported{505};
}  // namespace status

}  // namespace tovek::web
