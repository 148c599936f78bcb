#include "web/cookies.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "web/headers.hpp"

namespace tovek::web {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::string_view kHkdfInfo = "private cookies: AES-256-GCM key";

// RFC 6265 cookie-octet: visible ASCII but DQUOTE, comma, semicolon and backslash.
bool valid_cookie_value(std::string_view v) {
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  return true;
}
bool valid_attribute(std::string_view v) {
  for (unsigned char c : v)
    if (text::is_control(c) || c == ';') return false;
  return true;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// AES-256-GCM fetched once for the process: naming the cipher through EVP_aes_256_gcm() makes
// every init look it up again in the provider store, behind its locks, on each request that
// carries a private cookie. Falls back to that road when the fetch fails.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched ? fetched : EVP_aes_256_gcm();
}

// One AES-256-GCM context per thread and direction, its key schedule made once: a request that
// carries a private cookie then only sets the nonce, where a context of its own would allocate
// and expand the key again. Keyed by the key bytes, so that a thread serving applications with
// other keys (or tests with several) re-keys instead of using the wrong one.
class GcmContext {
 public:
  explicit GcmContext(bool encrypt) : encrypt_(encrypt) {}
  ~GcmContext() { OPENSSL_cleanse(key_.data(), key_.size()); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  // The context ready for one value under `key` with `nonce`, or null on a crypto failure.
  EVP_CIPHER_CTX* start(const std::array<std::uint8_t, 32>& key, const unsigned char* nonce) {
    if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return nullptr;
    const bool rekey = !keyed_ || CRYPTO_memcmp(key_.data(), key.data(), key.size()) != 0;
    // A keyed context takes a new nonce alone: an init with the nonce asks the cipher for its
    // nonce length through a parameter lookup each time, where this control (-1: the whole
    // nonce, of the length already set) copies it. Should a cipher refuse it, the init below
    // sets the nonce as before.
    if (!rekey && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IV_FIXED, -1, const_cast<unsigned char*>(nonce)) == 1)
      return ctx_.get();
    const unsigned char* k = rekey ? key.data() : nullptr;
    const EVP_CIPHER* cipher = rekey ? aes_256_gcm() : nullptr;
    const int ok = encrypt_ ? EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, k, nonce)
                            : EVP_DecryptInit_ex(ctx_.get(), cipher, nullptr, k, nonce);
    if (ok != 1) {
      // A half-made context is never reused: the next value starts from a new one.
      ctx_.reset();
      keyed_ = false;
      return nullptr;
    }
    if (rekey) {
      key_ = key;
      keyed_ = true;
    }
    return ctx_.get();
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::array<std::uint8_t, 32> key_{};
  bool keyed_ = false;
  bool encrypt_;
};

GcmContext& sealing_context() {
  thread_local GcmContext ctx(true);
  return ctx;
}

GcmContext& opening_context() {
  thread_local GcmContext ctx(false);
  return ctx;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
  return http_date(std::chrono::floor<std::chrono::seconds>(t));
}

std::string http_date(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // The format shows years 1 to 9999 only; clamp instants outside (an earlier one still expires).
  constexpr std::int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  std::int64_t secs = t.time_since_epoch().count();
  secs = std::clamp(secs, kMin, kMax);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Cookie::to_set_cookie() const {
  std::string out;
  out.reserve(name.size() + value.size() + 96);
  out += name;
  out += '=';
  out += value;
  if (path) out += "; Path=" + *path;
  if (domain) out += "; Domain=" + *domain;
  if (max_age) out += "; Max-Age=" + std::to_string(max_age->count());
  if (auto* at = std::get_if<std::chrono::sys_seconds>(&expires)) out += "; Expires=" + http_date(*at);
  if (secure.value_or(false)) out += "; Secure";
  if (http_only.value_or(false)) out += "; HttpOnly";
  if (same_site) {
    switch (*same_site) {
      case SameSite::Strict: out += "; SameSite=Strict"; break;
      case SameSite::Lax: out += "; SameSite=Lax"; break;
      case SameSite::None: out += "; SameSite=None"; break;
    }
  }
  return out;
}

CookieKey CookieKey::derive(std::span<const std::uint8_t, 64> secret) {
  CookieKey k;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t len = k.key_.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kHkdfInfo.data()),
                                        static_cast<int>(kHkdfInfo.size())) > 0 &&
            EVP_PKEY_derive(ctx.get(), k.key_.data(), &len) > 0 && len == k.key_.size();
  if (!ok) {
    // Only an allocation failure gets here. A key nobody can know is the safe answer: no cookie
    // sealed under it can be opened by anyone, including us after a restart.
    TLOG_ERROR("web", "Deriving the private cookie key failed; using a random key.");
    RAND_bytes(k.key_.data(), static_cast<int>(k.key_.size()));
  }
  return k;
}

std::string CookieKey::seal(std::string_view name, std::string_view value) const {
  std::string buf(kNonce + value.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(out, kNonce) != 1) return {};
  EVP_CIPHER_CTX* ctx = sealing_context().start(key_, out);
  int len = 0;
  if (!ctx) return {};
  if (EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1)
    return {};
  if (EVP_EncryptUpdate(ctx, out + kNonce, &len, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) != 1)
    return {};
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, out + kNonce + len, &fin) != 1) return {};
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce + value.size()) != 1) return {};
  return base64::encode(buf);
}

std::optional<std::string> CookieKey::open(std::string_view name, std::string_view sealed) const {
  auto raw = base64::decode(sealed);
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = opening_context().start(key_, in);
  int len = 0;
  if (!ctx) return std::nullopt;
  if (EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1)
    return std::nullopt;
  if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonce,
                        static_cast<int>(n)) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(in + kNonce + n)) != 1)
    return std::nullopt;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    return std::nullopt;
  return plain;
}

CookieJar::CookieJar(std::vector<std::string_view> cookie_headers, const CookieKey* key, bool tls)
    : key_(key), tls_(tls) {
  for (std::string_view h : cookie_headers) {
    std::size_t i = 0;
    while (i <= h.size()) {
      std::size_t semi = h.find(';', i);
      if (semi == std::string_view::npos) semi = h.size();
      std::string_view piece = text::trim_ows(h.substr(i, semi - i));
      i = semi + 1;
      std::size_t eq = piece.find('=');
      if (piece.empty() || eq == std::string_view::npos) continue;
      std::string_view name = text::trim_ows(piece.substr(0, eq));
      std::string_view value = text::trim_ows(piece.substr(eq + 1));
      if (name.empty()) continue;
      original_.emplace_back(name, value);
    }
  }
}

const CookieJar::Change* CookieJar::find_change(std::string_view name) const {
  for (const auto& c : changes_)
    if (c.name == name) return &c;
  return nullptr;
}

std::optional<std::string_view> CookieJar::original(std::string_view name) const {
  for (const auto& [n, v] : original_)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::string> CookieJar::get(std::string_view name) const {
  if (const Change* c = find_change(name)) {
    if (!c->added) return std::nullopt;
    return c->added->value;
  }
  if (auto v = original(name)) return std::string(*v);
  return std::nullopt;
}

std::optional<std::string> CookieJar::get_private(std::string_view name) const {
  if (const Change* c = find_change(name)) {
    if (!c->added) return std::nullopt;
    if (c->plain) return c->plain;
    return key_ ? key_->open(name, c->added->value) : std::nullopt;
  }
  auto v = original(name);
  if (!v || !key_) return std::nullopt;
  return key_->open(name, *v);
}

void CookieJar::apply_defaults(Cookie& c) const {
  if (!c.path) c.path = "/";
  if (!c.same_site) c.same_site = SameSite::Strict;
  if (!c.http_only) c.http_only = true;
  if (!c.secure) c.secure = tls_;
  if (std::holds_alternative<std::monostate>(c.expires))
    c.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24 * 7);
}

void CookieJar::add(Cookie cookie) {
  if (!is_valid_header_name(cookie.name) || !valid_cookie_value(cookie.value) ||
      (cookie.path && !valid_attribute(*cookie.path)) || (cookie.domain && !valid_attribute(*cookie.domain))) {
    TLOG_WARN("web", "Cookie {} not set: its name, value or attributes hold characters a cookie cannot carry.",
              cookie.name);
    return;
  }
  apply_defaults(cookie);
  std::string name = cookie.name;
  for (auto& c : changes_) {
    if (c.name == name) {
      c.added = std::move(cookie);
      c.plain.reset();
      return;
    }
  }
  changes_.push_back({std::move(name), std::move(cookie), std::nullopt, Cookie{}});
}

void CookieJar::add_private(Cookie cookie) {
  if (!key_) {
    TLOG_ERROR("web", "Private cookie {} not set: the jar has no key.", cookie.name);
    return;
  }
  std::string plain = std::move(cookie.value);
  cookie.value = key_->seal(cookie.name, plain);
  if (cookie.value.empty()) {
    TLOG_ERROR("web", "Private cookie {} not set: sealing failed.", cookie.name);
    return;
  }
  std::string name = cookie.name;
  add(std::move(cookie));
  for (auto& c : changes_)
    if (c.name == name && c.added) c.plain = std::move(plain);
}

void CookieJar::remove(std::string_view name, std::optional<std::string> path) {
  bool carried = original(name).has_value();
  auto it = std::find_if(changes_.begin(), changes_.end(), [&](const Change& c) { return c.name == name; });
  if (!carried) {
    if (it != changes_.end()) changes_.erase(it);
    return;
  }
  Cookie removal;
  removal.name = std::string(name);
  removal.path = path ? std::move(path) : std::optional<std::string>("/");
  removal.max_age = std::chrono::seconds(0);
  removal.expires = std::chrono::sys_seconds{};  // the epoch: long past
  if (it != changes_.end()) {
    it->added.reset();
    it->plain.reset();
    it->removal = std::move(removal);
  } else {
    changes_.push_back({std::string(name), std::nullopt, std::nullopt, std::move(removal)});
  }
}

std::vector<std::string> CookieJar::delta() const {
  std::vector<std::string> out;
  out.reserve(changes_.size());
  for (const auto& c : changes_) out.push_back(c.added ? c.added->to_set_cookie() : c.removal.to_set_cookie());
  return out;
}

}  // namespace tovek::web
