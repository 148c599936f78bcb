/*
 * Turns a query text into the base64 text of its RSA-SHA256 signature. sign_redirect_query fetches
 * the signer's PEM key, loads it, signs through OpenSSL and passes the raw signature to base64;
 * owning pointers release the key and the context on return.
 */
#include "saml/sign.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "saml/catalogue.hpp"
#include "saml/codes.hpp"
#include "sec/objects.hpp"

namespace jurix::saml {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 256 bytes need 4 * 86 = 344
// characters plus 1, and resize drops the NUL.
std::string base64(const unsigned char* bytes, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

Result<std::string> sign_redirect_query(std::string_view signer, std::string_view query) {
  auto pem = signing_key(signer);
  if (!pem) return tl::unexpected(pem.error());
  auto key = sec::load_private_key(*pem);
  // Wiped before the key is tested, so the PEM text does not linger on the failure path either.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return fail(kNoSigner, "the signing key does not load");
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return fail(kNoSigner, "the signing key is not an RSA key");

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(query.data()),
                     query.size()) != 1) {
    ERR_clear_error();
    return fail(kSignFailed);
  }
  // The call without a buffer gave the largest possible size; the next one sets length to the
  // bytes written, and that is what gets encoded.
  std::string sig(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                     reinterpret_cast<const unsigned char*>(query.data()), query.size()) != 1) {
    ERR_clear_error();
    return fail(kSignFailed);
  }
  return base64(reinterpret_cast<const unsigned char*>(sig.data()), length);
}

}  // namespace jurix::saml
