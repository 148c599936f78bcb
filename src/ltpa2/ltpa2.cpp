/*
 * Opens an LTPA2 token in a fixed chain: base64, decryption, field count, signature, then the
 * expiry. Each step works on the result of the one before, and the first that fails decides which
 * LtpaError variant the caller gets. The body is split into attributes only after its signature
 * has verified, so no attribute of an unsigned body is interpreted. The functions keep no state
 * between calls, and the instant of the check can be passed in, which makes the result repeatable.
 */
#include "ltpa2/ltpa2.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "japi/japi.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovek::ltpa2 {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::size_t BLOCK = 16;
// The instants a date-time of the token may name: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t FIRST_SECOND = -62135596800;
constexpr int64_t LAST_SECOND = 253402300799;

// All blocks decrypted, then the last byte's value N of bytes taken off the end (all of them when
// N exceeds the length). The padding bytes are not examined: the signature covers what counts.
std::string decrypt(std::string_view cipher, const AesKey& key) {
  // CBC without padding removal needs whole blocks. This function has no error of its own: a
  // failure gives an empty text, which the caller then reports as a TokenShapeError with one
  // field.
  if (cipher.empty() || cipher.size() % BLOCK != 0) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int len = 0;
  // The key is passed twice, as key and as IV. With OpenSSL's own padding off, the update call
  // hands out every whole block, so no final call is needed.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), key.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
    return {};
  plain.resize(static_cast<std::size_t>(len));
  if (plain.empty()) return plain;
  const auto pad = static_cast<unsigned char>(plain.back());
  // Of 32 bytes ending in the value 5, 27 stay; a last byte of 0 removes nothing, and 200 empties
  // the text.
  plain.resize(pad > plain.size() ? 0 : plain.size() - pad);
  return plain;
}

std::string sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// An optional sign, then one or more decimal digits, within 64 bits.
std::optional<int64_t> parse_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number, whose range reaches one further than the positive one.
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. After
    // 922337203685477580 a further digit 8 still fits and gives exactly the minimum, while a 9 is
    // refused.
    if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// Pieces without a colon are dropped, the first colon ends the name, and a repeated name keeps its
// last value: "u:a:b$junk$u:c" gives just u = "c".
Attributes split_attributes(std::string_view body) {
  Attributes attributes;
  std::size_t start = 0;
  while (true) {
    // Without a further '$', find gives npos and the minimum turns it into the end of the body,
    // which also ends the loop.
    const std::size_t end = std::min(body.find('$', start), body.size());
    const std::string_view piece = body.substr(start, end - start);
    if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos)
      attributes.insert_or_assign(std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
    if (end == body.size()) break;
    start = end + 1;
  }
  return attributes;
}

}  // namespace

std::string format_utc(UtcTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  // The day was rounded down, so this is never negative. For 08:05:09, secs is 29109: 29109 / 3600
  // = 8, 485 % 60 = 5 and 29109 % 60 = 9.
  const int64_t in_day = (t - day).count();  // microseconds
  const int64_t secs = in_day / 1000000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secs / 3600,
                     secs / 60 % 60, secs % 60, in_day % 1000000);
}

std::string LtpaError::debug() const {
  struct Visitor {
    std::string operator()(const Base64Error& e) const { return "Base64Error(" + e.error.display() + ")"; }
    std::string operator()(const TokenShapeError& e) const { return fmt::format("TokenShapeError({})", e.fields); }
    std::string operator()(const SignatureError&) const { return "SignatureError(the signature does not verify)"; }
    std::string operator()(const CookieExpired& e) const {
      return "CookieExpired(now: " + format_utc(e.now) + ", expire: " + format_utc(e.expire) + ")";
    }
    std::string operator()(const ParseExpireError& e) const {
      return e.value ? "ParseExpireError(" + text::quoted(*e.value) + ")" : "ParseExpireError(None)";
    }
  };
  return std::visit(Visitor{}, error);
}

Expected<Attributes, LtpaError> decode_ltpa2_token(std::string_view token, const AesKey& aes_key,
                                                   const RsaPublicKey& rsa_key) {
  const auto now = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
  // The clock is read once, so the instant compared is also the one that a CookieExpired error
  // shows.
  return decode_ltpa2_token(token, aes_key, rsa_key, UtcTime(now.time_since_epoch()));
}

Expected<Attributes, LtpaError> decode_ltpa2_token(std::string_view token, const AesKey& aes_key,
                                                   const RsaPublicKey& rsa_key, UtcTime now) {
  auto fail = [](auto e) { return make_unexpected(LtpaError{std::move(e)}); };
  auto cipher = base64::decode_checked(token);
  if (!cipher) return fail(LtpaError::Base64Error{cipher.error()});
  // The later checks run on this converted text: the signature is verified over its bytes, not
  // over the raw decrypted ones.
  const std::string text = utf8::lossy(decrypt(*cipher, aes_key));

  // Two '%' make three fields. The count must come before the cutting below: without any '%', body
  // and signature would both be the whole text. The middle field is not read.
  const std::size_t fields = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%')) + 1;
  if (fields != 3) return fail(LtpaError::TokenShapeError{fields});
  const std::string_view all(text);
  const std::string_view body = all.substr(0, all.find('%'));
  const std::string_view signature_text = all.substr(all.rfind('%') + 1);

  auto signature = base64::decode_checked(signature_text);
  if (!signature) return fail(LtpaError::Base64Error{signature.error()});
  // The signed message is SHA-1(body), so the DigestInfo carries the digest of that digest.
  if (!rsa_key.verify_sha1(sha1(sha1(body)), *signature)) return fail(LtpaError::SignatureError{});

  Attributes attributes = split_attributes(body);
  const auto expire_text = attributes.find("expire");
  if (expire_text == attributes.end()) return fail(LtpaError::ParseExpireError{});
  const auto seconds_since_epoch = parse_seconds(expire_text->second);
  // The range also protects the conversion below: seconds become microseconds, and a large 64-bit
  // count times 1000000 would overflow. The upper limit gives about 2.5e17, well inside the range.
  if (!seconds_since_epoch || *seconds_since_epoch < FIRST_SECOND || *seconds_since_epoch > LAST_SECOND)
    return fail(LtpaError::ParseExpireError{expire_text->second});
  const UtcTime expire{seconds(*seconds_since_epoch)};
  // The end is exclusive: a token whose expire equals now has already expired.
  if (now < expire) return attributes;
  return fail(LtpaError::CookieExpired{now, expire});
}

std::string ltpa_name_to_jurix(std::string_view name) {
  std::string bytes = japi::string_to_jmbcs(name);
  // Works on the converted bytes, so the commas between the parts of a name become slashes:
  // "CN=Jane Doe,O=Example" ends as "CN=Jane Doe/O=Example".
  std::replace(bytes.begin(), bytes.end(), ',', '/');
  return bytes;
}

}  // namespace tovek::ltpa2
