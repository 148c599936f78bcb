#pragma once
// The LTPA2 single-sign-on token: opening and checking one, and the platform form of the user name
// it carries. This server only reads tokens; another server of the LTPA domain issues them.
//
// A token, layer by layer:
//   strict base64  ->  AES-128-CBC (the key is also the IV)  ->  UTF-8 text "body%x%signature",
//   signature: strict base64 of RSASSA-PKCS1-v1_5 with SHA-1 over the 20-byte SHA-1 of the body,
//   body: "name:value" attributes separated by "$", "expire" in seconds since 1970 UTC.
// AES-CBC with the key as IV and SHA-1 are weak, but they are the token format that the other
// servers of the domain write; changing them would shut out every token they issue.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelmar/ltpa.hpp"
#include "util/base64.hpp"
#include "util/expected.hpp"

namespace tovek::ltpa2 {

inline constexpr std::string_view LOG_TARGET = "tovek::ltpa2";

using pelmar::LtpaTokenConfig;
using pelmar::RsaPublicKey;
using AesKey = std::array<uint8_t, 16>;
// The clock of token validity: microseconds are enough for "now" and reach every year of "expire".
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The error of the token reader. Its variants, in the order the checks meet them:
struct LtpaError {
  struct Base64Error {  // the token text or its signature field is no valid base64
    base64::DecodeError error;
  };
  struct TokenShapeError {  // the plaintext does not have exactly three "%"-separated fields
    std::size_t fields;
  };
  struct SignatureError {};  // the signature does not verify
  struct CookieExpired {     // the token's validity has ended
    UtcTime now;
    UtcTime expire;
  };
  struct ParseExpireError {  // "expire" missing (none), no integer or out of the date range
    std::optional<std::string> value;
  };
  std::variant<Base64Error, TokenShapeError, SignatureError, CookieExpired, ParseExpireError> error;

  // The variant and its payload: "CookieExpired(now: 2025-01-31T08:05:09.000042Z, expire: ...)".
  std::string debug() const;
};

using Attributes = std::map<std::string, std::string>;

// Opens `token` with the AES key, checks its signature with the RSA key and its "expire" against
// the system clock; gives every attribute of the body ("expire" included). Logs nothing.
Expected<Attributes, LtpaError> decode_ltpa2_token(std::string_view token, const AesKey& aes_key,
                                                   const RsaPublicKey& rsa_key);
// The same at the instant `now`.
Expected<Attributes, LtpaError> decode_ltpa2_token(std::string_view token, const AesKey& aes_key,
                                                   const RsaPublicKey& rsa_key, UtcTime now);

// `name` in the platform character set, NUL-terminated, with every ',' replaced by '/': the form in
// which a token's distinguished name ("CN=Jane Doe,O=Example") is looked up in the directory.
std::string ltpa_name_to_jurix(std::string_view name);

// "2025-01-31T08:05:09.000042Z" (years 1 to 9999).
std::string format_utc(UtcTime t);

}  // namespace tovek::ltpa2
