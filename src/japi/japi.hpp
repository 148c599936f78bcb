#pragma once
// The rules of every call across the platform boundary: statuses become JurixError, texts cross
// as NUL-terminated platform text (JMBCS) made with jurix_translate, and the process initialises
// the platform once with its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::japi {

// The error of every platform call.
struct JurixError {
  uint16_t code = 0;                   // status & 0x3fff
  uint16_t fullcode = 0;               // the raw status
  std::optional<std::string> message;  // details added by the operation that failed

  static JurixError from_status(uint16_t status) {
    return JurixError{static_cast<uint16_t>(status & 0x3fff), status, std::nullopt};
  }
  JurixError with_message(std::string_view text) && {
    message = std::string(text);
    return std::move(*this);
  }
  JurixError with_message_string(const std::string& text) && {
    return std::move(*this).with_message(text);
  }

  // "Jurix Error(" code "): (0x" fullcode ") " platform text "\n", then "details: " message "\n".
  std::string text() const;
  // JurixError { code: 546, fullcode: 546, message: None }
  std::string debug() const;
  // The boxed form, whose message is the text form.
  Error boxed() const { return Error(text()); }
};

template <class T>
using JResult = Expected<T, JurixError>;

// Success for status 0, else the status's JurixError.
JResult<void> check(uint16_t status);

// Platform text of `text`: the translated bytes followed by one NUL; size() counts the NUL.
std::string string_to_jmbcs(std::string_view text);
// UTF-8 text of `length` bytes of platform text, with every NUL at its end removed.
JResult<std::string> jmbcs_to_string(const char* data, uint32_t length);
// The platform text of each entry, each with its own NUL, back to back.
std::string strings_to_jmbcs(const std::vector<std::string>& texts);
// The UTF-8 bytes followed by one NUL, untranslated. A NUL inside the text is a fatal error.
std::string to_cstring(std::string text);

// The process arguments, as /proc/self/cmdline gives them (argument 0 included).
const std::vector<std::string>& process_arguments();

enum class ArgsForm { AddInSdk, JurixInit };
// Each process argument prepared for the platform: untranslated for AddInSDKInit, translated for
// JurixInit.
std::vector<std::string> collect_c_args(ArgsForm form);

// JurixInit with the process arguments; on success installs the fatal-error hook.
JResult<void> init_jurix();
// The platform data directory.
JResult<std::string> data_directory();
// 32 upper-case hex digits: the words w1 w0 w3 w2 of the 16 bytes.
std::string unid_to_text(const uint8_t (&unid)[16]);

// Stops the process with `message`. Before the platform is initialised the message goes to
// standard error as it is; afterwards the fatal-error hook runs first: it writes the message to
// standard error and then hands the platform its last call.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tovek::japi
