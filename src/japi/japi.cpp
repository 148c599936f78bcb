/*
 * The base of the platform layer: it translates text between UTF-8 and the platform's character
 * set, turns status codes into errors, starts the platform and stops the process on fatal errors.
 * init_jurix takes the process's own arguments, translates them and calls JurixInit; its success
 * sets the flag that fatal() reads.
 */
#include "japi/japi.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "jurixlib.h"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovek::japi {
namespace {

// Set once JurixInit has succeeded; from then on fatal() runs the platform's fatal-error hook.
std::atomic<bool> g_fatal_hook_installed{false};

void write_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write, so that the line is not interleaved with the console lines of other threads.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

JResult<void> check(uint16_t status) {
  if (status == 0) return {};
  return make_unexpected(JurixError::from_status(status));
}

std::string JurixError::text() const {
  const std::string format = string_to_jmbcs("%e");
  char buffer[1000] = {};
  jurix_format_error(buffer, format.data(), sizeof buffer, fullcode);
  auto platform_text = jmbcs_to_string(buffer, sizeof buffer);
  // A text that cannot be converted is replaced by the reason. debug() makes no platform call, so
  // this cannot recurse.
  std::string shown = platform_text ? std::move(*platform_text)
                                    : "<unable to get message>: " + platform_text.error().debug();
  std::string out = fmt::format("Jurix Error({}): (0x{:04x}) {}\n", code, fullcode, shown);
  if (message) out += fmt::format("details: {}\n", *message);
  return out;
}

std::string JurixError::debug() const {
  return fmt::format("JurixError {{ code: {}, fullcode: {}, message: {} }}", code, fullcode,
                     message ? "Some(" + text::quoted(*message) + ")" : std::string("None"));
}

// The result includes its closing NUL in size(): if "abc" translates to 3 bytes, the string has
// size 4. Code that joins or measures such strings has to count that byte.
std::string string_to_jmbcs(std::string_view text) {
  const size_t n = text.size();
  const size_t capacity = n + 200;
  std::string buffer(capacity, '\0');
  size_t k = jurix_translate(JURIX_TRANSLATE_UTF8_TO_JMBCS, text.data(), static_cast<uint32_t>(n),
                             buffer.data(), static_cast<uint32_t>(capacity));
  k = std::min(k, capacity);
  // A translation that fills the whole buffer leaves no place for the NUL, so one byte is added.
  if (k == capacity) buffer.push_back('\0');
  buffer[k] = '\0';
  buffer.resize(k + 1);
  return buffer;
}

// A 256-byte input gets room for 769 bytes. Trailing NULs are removed at the end, so callers may
// pass a zero-filled buffer at its full size.
JResult<std::string> jmbcs_to_string(const char* data, uint32_t length) {
  // 3 bytes of UTF-8 for each platform byte at most; computed wide so that no length overflows.
  const uint64_t wanted = 3 * static_cast<uint64_t>(length) + 1;
  const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX));
  std::string buffer(capacity, '\0');
  size_t k = jurix_translate(JURIX_TRANSLATE_JMBCS_TO_UTF8, data, length, buffer.data(), capacity);
  k = std::min<size_t>(k, capacity);
  buffer.resize(k);
  // The output is checked before use, and a failure shows at most its first 64 bytes in hex. The
  // error carries code 0, as no platform status exists for it.
  if (auto bad = utf8::first_invalid(buffer)) {
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(buffer.size(), 64); ++i)
      shown += fmt::format("{}{:02x}", i ? " " : "", static_cast<unsigned char>(buffer[i]));
    if (buffer.size() > 64) shown += " ...";
    return make_unexpected(JurixError{0, 0,
                                      fmt::format("invalid UTF-8 at byte {} of the {} converted "
                                                  "bytes [{}]",
                                                  *bad, buffer.size(), shown)});
  }
  while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
  return buffer;
}

// Each text keeps its NUL, so the result ends with one; an empty list gives an empty string.
std::string strings_to_jmbcs(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += string_to_jmbcs(t);
  return out;
}

std::string to_cstring(std::string text) {
  // fatal() ends the process, so the return below is reached only by text without a NUL.
  if (text.find('\0') != std::string::npos) fatal("an argument holds a NUL character");
  return text;  // std::string ends with a NUL already
}

// The kernel lists the arguments with a NUL after each, so "a", NUL, NUL, "b", NUL gives "a", ""
// and "b". The list is read once; if the file cannot be read, it is empty.
const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return args;
}

std::vector<std::string> collect_c_args(ArgsForm form) {
  std::vector<std::string> out;
  for (const auto& arg : process_arguments())
    out.push_back(form == ArgsForm::AddInSdk ? to_cstring(arg) : string_to_jmbcs(arg));
  return out;
}

JResult<void> init_jurix() {
  auto args = collect_c_args(ArgsForm::JurixInit);
  std::vector<char*> argv;
  argv.reserve(args.size());
  // These pointers lead into the strings of `args`, which must not be changed or dropped before
  // JurixInit returns.
  for (auto& a : args) argv.push_back(a.data());
  auto status = JurixInit(static_cast<int>(argv.size()), argv.data());
  if (status != 0) return make_unexpected(JurixError::from_status(status));
  g_fatal_hook_installed.store(true);
  return {};
}

JResult<std::string> data_directory() {
  char buffer[256] = {};
  uint16_t n = jurix_data_directory(buffer);
  // The reported length is held to the buffer size before the conversion reads that many bytes.
  return jmbcs_to_string(buffer, std::min<uint32_t>(n, sizeof buffer));
}

std::string unid_to_text(const uint8_t (&unid)[16]) {
  auto word = [&](int i) {
    return static_cast<uint32_t>(unid[4 * i]) | static_cast<uint32_t>(unid[4 * i + 1]) << 8 |
           static_cast<uint32_t>(unid[4 * i + 2]) << 16 | static_cast<uint32_t>(unid[4 * i + 3]) << 24;
  };
  // Each word is read with its lowest byte first, and the words of each half are swapped. Bytes 00
  // to 0F therefore print as 07060504030201000F0E0D0C0B0A0908.
  return fmt::format("{:08X}{:08X}{:08X}{:08X}", word(1), word(0), word(3), word(2));
}

void fatal(std::string_view message) {
  // The platform's hook writes nothing itself; a stop without its reason would leave the
  // administrator guessing, so the reason goes to standard error before the hook's call.
  write_stderr(message);
  if (g_fatal_hook_installed.load()) jurix_mem_lock(0);
  // Ends at once with exit code 101, without running static destructors or atexit handlers.
  std::_Exit(101);
}

}  // namespace tovek::japi
