/*
 * Builds LTPA key data and tokens with OpenSSL. The constructor draws an RSA pair and an AES key,
 * and the other methods derive from these two. A token grows from the inside out: ltpa_body makes
 * the text, sign() covers it, token() joins body, middle and signature with "%", and seal()
 * encrypts the whole.
 */
#include "support/ltpa_tokens.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <stdexcept>

#include "util/base64.hpp"

namespace tovek::test {
namespace {

std::string sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Reads one RSA number as big-endian bytes, padded with leading zeros to `width`, so that the
// fields of the key layout keep fixed offsets. The exponent 65537 in 3 bytes becomes 01 00 01.
std::string number(const EVP_PKEY* key, const char* name, int width) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(name);
  std::string out(static_cast<size_t>(width), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
  BN_free(bn);
  return out;
}

// With padding, CBC output grows by 1 to 16 bytes: 32 bytes become 48, which is why the buffer has
// 16 to spare. Without padding, 32 stay 32.
std::string aes_cbc(std::string_view plaintext, const std::array<uint8_t, 16>& key, bool pad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + 16, '\0');
  int n = 0, last = 0;
  // The key is passed twice, the second time as the IV, so equal plaintexts under one key give
  // equal tokens.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), key.data());
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  // With padding off, this call fails if a partial block is left over, so seal_raw throws for 20
  // bytes of input.
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) != 1)
    throw std::runtime_error("a raw plaintext must fill whole blocks");
  out.resize(static_cast<size_t>(n + last));
  return base64::encode(out);
}

}  // namespace

LtpaKeys::LtpaKeys() : key_(EVP_RSA_gen(1024), &EVP_PKEY_free) {
  if (!key_ || RAND_bytes(aes_.data(), static_cast<int>(aes_.size())) != 1) throw std::runtime_error("keys");
  // The modulus of a 1024-bit key takes 128 bytes. The verifier's key is built from n and e alone,
  // so it holds nothing private.
  auto pub = pelmar::RsaPublicKey::from_numbers(number(key_.get(), OSSL_PKEY_PARAM_RSA_N, 128),
                                                number(key_.get(), OSSL_PKEY_PARAM_RSA_E, 3));
  if (!pub) throw std::runtime_error("public key");
  public_ = std::move(*pub);
}

std::string LtpaKeys::aes_data() const { return base64::encode(std::string(aes_.begin(), aes_.end())); }
std::string LtpaKeys::rsa_layout() const {
  return number(key_.get(), OSSL_PKEY_PARAM_RSA_D, 128) + number(key_.get(), OSSL_PKEY_PARAM_RSA_E, 3) +
         number(key_.get(), OSSL_PKEY_PARAM_RSA_N, 128);
}
std::string LtpaKeys::rsa_data() const { return base64::encode(rsa_layout()); }

std::string LtpaKeys::sign(std::string_view body) const {
  // EVP_PKEY_sign expects a finished digest and does not hash its input. The message to be signed
  // is itself SHA-1(body), so the outer sha1 here does the hashing step of the signature scheme.
  const std::string digest = sha1(sha1(body));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  size_t n = 0;
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1());
  // The first call, with a null output, just reports the size needed; the second writes the
  // signature and sets `n` to its real length, 128 bytes for this key.
  EVP_PKEY_sign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  std::string out(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    throw std::runtime_error("sign");
  out.resize(n);
  return out;
}

std::string LtpaKeys::seal(std::string_view plaintext) const { return aes_cbc(plaintext, aes_, true); }
std::string LtpaKeys::seal_raw(std::string_view plaintext) const { return aes_cbc(plaintext, aes_, false); }

// The signature covers the body and not `middle`, so a test can vary the middle part while the
// signature still matches.
std::string LtpaKeys::token(std::string_view body, std::string_view middle) const {
  return seal(std::string(body) + "%" + std::string(middle) + "%" + base64::encode(sign(body)));
}

// A negative `seconds` gives an expired body: at time 1000, -60 yields "expire:940".
std::string ltpa_body(std::string_view user, long long seconds) {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "expire:" + std::to_string(now + seconds) + "$u:user:example.com/" + std::string(user);
}

}  // namespace tovek::test
