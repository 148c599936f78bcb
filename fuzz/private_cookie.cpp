// Private cookies: the input's first line is a cookie name, the rest a wire value to open under
// it, a value to seal, and a Cookie header for a jar that holds the key.
//
// Properties: seal then open gives the value back; the sealed text is a valid cookie value; it
// opens under no other name; any one byte changed in the sealed bytes, and any one character
// changed in the text, gives no value (a character change may only leave the bytes as they were).

#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "web/cookies.hpp"

namespace {

using namespace tovek::web;

const CookieKey& key() {
  static const CookieKey k = [] {
    std::array<std::uint8_t, 64> secret;
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return CookieKey::derive(secret);
  }();
  return k;
}

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  FUZZ_CHECK(n >= 0);
  std::size_t pad = (!text.empty() && text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool cookie_octets(std::string_view v) {
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  return true;
}

std::size_t mix(std::string_view s) {
  std::size_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [name, rest] = tovek::fuzz::split_line(tovek::fuzz::text(data, size));
  const CookieKey& k = key();

  (void)k.open(name, rest);

  std::string sealed = k.seal(name, rest);
  FUZZ_CHECK(!sealed.empty() && cookie_octets(sealed));
  FUZZ_CHECK(k.open(name, sealed) == std::optional<std::string>(rest));
  FUZZ_CHECK(!k.open(std::string(name) + "x", sealed));

  std::size_t h = mix(rest);
  std::string raw = unbase64(sealed);
  std::size_t at = h % raw.size();
  raw[at] = static_cast<char>(raw[at] ^ (1 + (h >> 8) % 255));
  FUZZ_CHECK(!k.open(name, base64(raw)));

  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::string text = sealed;
  std::size_t pos = (h >> 16) % text.size();
  char other = kAlphabet[(kAlphabet.find(text[pos]) + 1 + (h >> 32) % (kAlphabet.size() - 1)) % kAlphabet.size()];
  text[pos] = other;
  if (auto opened = k.open(name, text)) FUZZ_CHECK(unbase64(text) == unbase64(sealed) && *opened == rest);

  CookieJar jar({rest}, &k, true);
  (void)jar.get(name);
  (void)jar.get_private(name);
  jar.add_private(Cookie{.name = std::string(name), .value = std::string(rest)});
  if (jar.has_changes()) {
    FUZZ_CHECK(jar.get_private(name) == std::optional<std::string>(rest));
    for (const auto& line : jar.delta()) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
