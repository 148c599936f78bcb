/*
 * Turns directory documents into the keys that check single-sign-on tokens. find_ltpa_configs runs
 * the formula over the directory and hands each note to read_document, which yields a
 * configuration, a skip or a platform failure. The RSA data goes through ltpa_rsa_key: the primes
 * are recovered, OpenSSL checks the complete private key, and a fresh key is built from n and e
 * alone. RsaPublicKey then verifies signatures with that key. OpenSSL's error queue belongs to the
 * thread, so the public entry points clear it after a failure.
 */
#include "pelmar/ltpa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "japi/database.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "pelmar/caches.hpp"
#include "pelmar/pelmar.hpp"
#include "util/base64.hpp"

namespace tovek::pelmar {
namespace {

namespace db = japi::database;

// Two lines, each ended by a line feed: the documents of form LTPAConfig that list this server.
constexpr std::string_view LTPA_CONFIG_FORMULA =
    "  (Form = {LTPAConfig})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(LTPA_Servers))\n";
// Large enough for the longest key item expected here: 259 bytes of RSA data make 87 base64 groups
// of four, or 348 characters.
constexpr std::size_t ITEM_BUFFER = 500;
// The parts must add up to LTPA_RSA_DATA_SIZE: 128 + 3 + 128 = 259. rsa_key_from_layout checks
// only the total before it cuts the data at these offsets.
constexpr std::size_t RSA_PART = 128, EXPONENT_PART = 3;
// Each base g finds the factors with probability at least 1/2; a valid key has failed this many
// in a row with a chance below 2^-64.
constexpr unsigned FACTOR_ATTEMPTS = 64;

// The numbers held this way include the private exponent, the primes and values derived from them,
// so the memory is overwritten before it is released, which plain BN_free does not promise.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

Bn new_bn() { return Bn(BN_new()); }
Bn bn_of(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// BN_num_bytes counts no leading zero bytes, so the result has the shortest form and zero gives an
// empty string. RsaPublicKey relies on this when it compares a signature's length with the
// modulus.
std::string bytes_of(const BIGNUM* b) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// A key made from `params` with the given selection; null when OpenSSL refuses it.
EVP_PKEY* key_from_params(const OSSL_PARAM* params, int selection) {
  // The caller owns the returned key and must free it with EVP_PKEY_free. A refusal can leave
  // entries in OpenSSL's error queue, which this function does not clear.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1)
    return nullptr;
  return key;
}

struct Primes {
  Bn p, q;
};

// Recovers the prime factors of n from e and d: k = d*e - 1 is a multiple of lambda(n); writing
// k = 2^t * r with r odd, for most bases g some g^(r*2^i) is a non-trivial square root of 1 mod n,
// and gcd(that - 1, n) is a factor. None when the numbers are not those of an RSA key.
std::optional<Primes> recover_primes(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BN_CTX* ctx) {
  // An RSA modulus is a product of odd primes, so an even n is refused, and so are exponents of 1
  // or less and a d not below n. With e and d both above 1, k is at least 3, so the halving loop
  // below cannot run forever on zero.
  if (!BN_is_odd(n) || BN_num_bits(n) < 16 || BN_cmp(e, BN_value_one()) <= 0 ||
      BN_cmp(d, BN_value_one()) <= 0 || BN_cmp(d, n) >= 0)
    return std::nullopt;
  Bn k = new_bn(), r = new_bn(), n1 = new_bn(), g = new_bn(), y = new_bn(), x = new_bn();
  if (!k || !r || !n1 || !g || !y || !x) return std::nullopt;
  // In a real key e and d are both odd, so d*e - 1 is even. An odd k therefore proves the numbers
  // wrong, and past this test t is at least 1.
  if (!BN_mul(k.get(), d, e, ctx) || !BN_sub_word(k.get(), 1) || BN_is_odd(k.get())) return std::nullopt;
  int t = 0;
  if (!BN_copy(r.get(), k.get())) return std::nullopt;
  while (!BN_is_odd(r.get())) {
    if (!BN_rshift1(r.get(), r.get())) return std::nullopt;
    ++t;
  }
  if (!BN_copy(n1.get(), n) || !BN_sub_word(n1.get(), 1)) return std::nullopt;

  // The arithmetic with small numbers (which the size test above would refuse): n = 55, e = 3, d =
  // 27 give k = 80 = 2^4 * 5, so r = 5 and t = 4. Base 2 gives y = 32, whose square is 34 mod 55;
  // the square of 34 is 1. So y = 34 is the root sought, gcd(33, 55) = 11 is p, and q = 55 / 11 =
  // 5.
  for (unsigned attempt = 0; attempt < FACTOR_ATTEMPTS; ++attempt) {
    if (!BN_set_word(g.get(), 2 + attempt) || !BN_mod_exp(y.get(), g.get(), r.get(), n, ctx)) return std::nullopt;
    // A start at 1 or -1 leads only to trivial roots, so this base says nothing about the factors
    // and the next one is tried.
    if (BN_is_one(y.get()) || BN_cmp(y.get(), n1.get()) == 0) continue;
    bool trivial_root = false;
    for (int i = 0; i < t && !trivial_root; ++i) {
      if (!BN_mod_sqr(x.get(), y.get(), n, ctx)) return std::nullopt;
      if (BN_is_one(x.get())) {
        // y is a square root of 1 other than +-1: it splits n.
        Bn p = new_bn(), q = new_bn(), rem = new_bn();
        if (!p || !q || !rem || !BN_sub_word(y.get(), 1) || !BN_gcd(p.get(), y.get(), n, ctx) ||
            !BN_div(q.get(), rem.get(), n, p.get(), ctx) || !BN_is_zero(rem.get()) || BN_is_one(p.get()) ||
            BN_is_one(q.get()))
          return std::nullopt;
        return Primes{std::move(p), std::move(q)};
      }
      trivial_root = BN_cmp(x.get(), n1.get()) == 0;  // then try the next base
      // The square becomes the next y, so when x turns out to be 1, y still holds the root that
      // led to it.
      std::swap(x, y);
    }
    // Squaring never reached 1: g^k is not 1 mod n, so k is no multiple of lambda(n).
    if (!trivial_root) return std::nullopt;
  }
  return std::nullopt;
}

// Whether n, e, d with the primes form a valid private key, by OpenSSL's own key check.
bool valid_private_key(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const Primes& primes, BN_CTX* ctx) {
  // The document carries only d, e and n, so the remaining parts of a private key are computed
  // here: d mod (p-1), d mod (q-1) and the inverse of q mod p. For p = 11, q = 5, d = 27 they are
  // 7, 3 and 9 (5 * 9 = 45 = 1 mod 11). Equal primes have no such inverse and end in false.
  Bn p1 = new_bn(), q1 = new_bn(), dp = new_bn(), dq = new_bn();
  if (!p1 || !q1 || !dp || !dq || !BN_sub(p1.get(), primes.p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), primes.q.get(), BN_value_one()) || !BN_mod(dp.get(), d, p1.get(), ctx) ||
      !BN_mod(dq.get(), d, q1.get(), ctx))
    return false;
  Bn qinv(BN_mod_inverse(nullptr, primes.q.get(), primes.p.get(), ctx));
  if (!qinv) return false;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to these numbers, not copies, so all of them must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, primes.p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, primes.q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    return false;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(key_from_params(params.get(), EVP_PKEY_KEYPAIR),
                                                          &EVP_PKEY_free);
  if (!key) return false;
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return check && EVP_PKEY_check(check.get()) == 1;
}

std::optional<RsaPublicKey> rsa_key_from_layout(std::string_view data) {
  if (data.size() != LTPA_RSA_DATA_SIZE) return std::nullopt;
  // The order is d at bytes 0 to 127, e at 128 to 130 and n at 131 to 258; the private exponent
  // comes first.
  const std::string_view d_bytes = data.substr(0, RSA_PART), e_bytes = data.substr(RSA_PART, EXPONENT_PART),
                         n_bytes = data.substr(RSA_PART + EXPONENT_PART, RSA_PART);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn n = bn_of(n_bytes), e = bn_of(e_bytes), d = bn_of(d_bytes);
  if (!ctx || !n || !e || !d) return std::nullopt;
  auto primes = recover_primes(n.get(), e.get(), d.get(), ctx.get());
  if (!primes || !valid_private_key(n.get(), e.get(), d.get(), *primes, ctx.get())) return std::nullopt;
  return RsaPublicKey::from_numbers(bytes_of(n.get()), bytes_of(e.get()));
}

// A text item of the note read as the platform gives it (empty when absent or empty).
JResult<std::string> read_item(const db::Note& note, std::string_view name) {
  char buffer[ITEM_BUFFER];
  return db::get_text_item(note, name, buffer);
}

// The configuration of one document, none when it is skipped (with its log line), or the
// platform failure that ends the whole search.
JResult<std::optional<LtpaTokenConfig>> read_document(const db::Note& note, std::string_view cookie_name) {
  using Skip = std::optional<LtpaTokenConfig>;
  auto cookie = read_item(note, "Ltpa_WSToken2CookieName");
  if (!cookie) return make_unexpected(std::move(cookie.error()));
  // Tested before the decryption, so a document meant for another cookie costs no decrypt call and
  // leaves no log line. An empty item accepts every cookie name.
  if (!cookie->empty() && *cookie != cookie_name) return Skip();

  // The note must be decrypted before the key items below are read. A failure here concerns this
  // document alone and skips it, whereas a failed item read ends the whole search.
  if (const JSTATUS status = jurix_note_decrypt(note.handle(), 0, nullptr); status != 0) {
    TLOG_INFO(LOG_TARGET, "Error decrypting note {}", JurixError::from_status(status).debug());
    return Skip();
  }
  auto domain = read_item(note, "Ltpa_TokenDomain");
  if (!domain) return make_unexpected(std::move(domain.error()));
  if (domain->empty()) {
    TLOG_WARN(LOG_TARGET, "LTPA: unexpected emtpy token domain; skipping.");
    return Skip();
  }
  auto aes_data = read_item(note, "Ltpa_WS3DESData");
  if (!aes_data) return make_unexpected(std::move(aes_data.error()));
  if (aes_data->empty()) {
    TLOG_WARN(LOG_TARGET, "LTPA: unexpected emtpy aes key; skipping.");
    return Skip();
  }
  auto rsa_data = read_item(note, "Ltpa_WSRSAData");
  if (!rsa_data) return make_unexpected(std::move(rsa_data.error()));
  if (rsa_data->empty()) {
    TLOG_WARN(LOG_TARGET, "LTPA: unexpected emtpy rsa key; skipping.");
    return Skip();
  }

  auto aes = base64::decode_checked(*aes_data);
  if (!aes) {
    TLOG_WARN(LOG_TARGET, "Error decoding aes base64.");
    TLOG_DEBUG(LOG_TARGET, "Error decoding aes base64: {}", aes.error().display());
    return Skip();
  }
  LtpaTokenConfig config;
  // At least 16 decoded bytes are needed and only the first 16 are used: of 24 bytes, numbers 0 to
  // 15 become the key and the last 8 are ignored. Without this test the copy below would read past
  // a short buffer.
  if (aes->size() < config.aes_key.size()) {
    TLOG_WARN(LOG_TARGET, "Expected aes key data length > 16 bytes, got {}", aes->size());
    return Skip();
  }
  std::memcpy(config.aes_key.data(), aes->data(), config.aes_key.size());
  std::fill(aes->begin(), aes->end(), '\0');

  auto rsa = base64::decode_checked(*rsa_data);
  if (!rsa) {
    TLOG_WARN(LOG_TARGET, "Error decoding rsa base64.");
    TLOG_DEBUG(LOG_TARGET, "Error decoding rsa base64: {}", rsa.error().display());
    return Skip();
  }
  if (rsa->size() != LTPA_RSA_DATA_SIZE) {
    TLOG_WARN(LOG_TARGET, "Expected rsa key data length of 259, got {}.", rsa->size());
    return Skip();
  }
  // The call only views the decoded bytes and returns a key with storage of its own, so it must
  // come before the fill that overwrites them.
  auto key = ltpa_rsa_key(*rsa);
  std::fill(rsa->begin(), rsa->end(), '\0');
  if (!key) {
    TLOG_WARN(LOG_TARGET, "LTPA: the rsa key data form no valid key; skipping.");
    return Skip();
  }
  config.rsa_key = std::move(*key);
  config.token_domain = std::move(*domain);
  return Skip(std::move(config));
}

}  // namespace

// Zero is refused as a modulus because it would leave modulus_ empty. The stored modulus is
// written back from the parsed number, so leading zero bytes in `n` do not count towards the
// signature length.
std::optional<RsaPublicKey> RsaPublicKey::from_numbers(std::string_view n, std::string_view e) {
  Bn nb = bn_of(n), eb = bn_of(e);
  if (!nb || !eb || BN_is_zero(nb.get())) return std::nullopt;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get()))
    return std::nullopt;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  EVP_PKEY* key = params ? key_from_params(params.get(), EVP_PKEY_PUBLIC_KEY) : nullptr;
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  RsaPublicKey out;
  out.key_ = std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
  out.modulus_ = bytes_of(nb.get());
  return out;
}

// A default-made object has no key_ and answers false. Once the lengths are equal, comparing
// big-endian bytes is the same as comparing the numbers, so memcmp refuses a signature equal to or
// above the modulus. The digest is passed on as already computed; nothing is hashed here.
bool RsaPublicKey::verify_sha1(std::string_view digest, std::string_view signature) const {
  // OpenSSL would read a shorter signature as one with leading zeros; the token format does not.
  if (!key_ || signature.size() != modulus_.size() ||
      std::memcmp(signature.data(), modulus_.data(), modulus_.size()) >= 0)
    return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                                  digest.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

std::optional<RsaPublicKey> ltpa_rsa_key(std::string_view data) {
  auto key = rsa_key_from_layout(data);
  // Cleared on every outcome, since the factor search and the key check can fail at many points.
  // Entries left behind could be taken by a later OpenSSL call on this thread for its own failure.
  ERR_clear_error();
  return key;
}

JResult<std::vector<LtpaTokenConfig>> find_ltpa_configs(std::string_view cookie_name) {
  auto directory = open_directory();
  if (!directory) return make_unexpected(std::move(directory.error()));
  auto formula = db::compile_formula(LTPA_CONFIG_FORMULA);
  if (!formula) return make_unexpected(std::move(formula.error()));
  auto table = db::search_database(*directory, std::move(*formula), std::nullopt, 0, JURIX_NOTE_CLASS_DOCUMENT);
  if (!table) return make_unexpected(std::move(table.error()));

  std::vector<LtpaTokenConfig> configs;
  db::IdTableIter it(*table);
  // Finding nothing usable is a success with an empty list. Skips leave the order of the other
  // documents unchanged, while a note that cannot be opened discards the configurations collected
  // so far and returns the error.
  while (auto id = it.next()) {
    auto note = db::open_note(*directory, *id, 0);
    if (!note) return make_unexpected(std::move(note.error()));
    auto config = read_document(*note, cookie_name);
    if (!config) return make_unexpected(std::move(config.error()));
    if (*config) configs.push_back(std::move(**config));
  }
  return configs;
}

}  // namespace tovek::pelmar
