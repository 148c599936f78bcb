/*
 * Translates the text to the platform character set, has the platform sign it under the translated
 * signer name, and copies the signature into a string. The platform's buffer is released when the
 * function returns.
 */
#include "japi/saml/sign.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "jurixlib.h"

namespace tovek::japi::saml {
namespace {

// Releases the platform's result on every path.
struct SignatureBuffer {
  JSECBUFFER record{};
  ~SignatureBuffer() {
    if (record.data) jurix_sec_buffer_free(&record);
  }
};

}  // namespace

JResult<std::string> sign_authn_request(std::string_view text, std::string_view name) {
  std::string data(text.size() + 200, '\0');
  uint32_t length = jurix_translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, text.data(), static_cast<uint32_t>(text.size()),
                                    data.data(), static_cast<uint32_t>(data.size()));
  if (length > data.size()) length = static_cast<uint32_t>(data.size());
  // Tested on the translated length and before the narrowing cast below: 65535 still passes, while
  // 65536 would become 0 in 16 bits.
  if (length > std::numeric_limits<uint16_t>::max())
    return make_unexpected(JurixError{}.with_message(
        fmt::format("The text to sign is {} bytes long; the platform signs at most {}.", length,
                    std::numeric_limits<uint16_t>::max())));
  const std::string signer = string_to_jmbcs(name);
  JSIGNINPUT input{};
  input.length = static_cast<uint16_t>(length);
  input.data = data.data();
  SignatureBuffer output;
  const JSTATUS status = SECBindSignAuthnRequestData(nullptr, signer.c_str(), &input, &output.record);
  if (status != 0) return make_unexpected(JurixError::from_status(status));
  // Success without a buffer gives an empty signature, not an error.
  if (!output.record.data) return std::string();
  // The copy is complete before the destructor of output frees the platform's bytes.
  return std::string(output.record.data, output.record.length);
}

}  // namespace tovek::japi::saml
