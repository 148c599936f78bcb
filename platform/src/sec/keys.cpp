/*
 * Converts private keys between PEM text and OpenSSL key objects, and wipes the copies it
 * controls. Both functions work through a memory BIO that is freed on return, and turn OpenSSL
 * failures into this module's statuses.
 */
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>

#include "sec/codes.hpp"
#include "sec/objects.hpp"

namespace jurix::sec {

SecBuffer::~SecBuffer() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Result<Pkey> load_private_key(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return fail(kBadKey, "key text too long");
  // The BIO reads straight from the caller's bytes without copying them, so `pem` must stay valid
  // until parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  if (!bio) return fail(JERR_NO_MEMORY);
  // No passphrase callback: an encrypted key must fail, never prompt on a terminal.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return -1; },
                                        nullptr);
  // Cleared on success too: the error queue belongs to the thread, and leftovers could mislead a
  // later OpenSSL call.
  ERR_clear_error();
  if (!k) return fail(kBadKey, "the text holds no unencrypted PEM private key");
  return Pkey(k);
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return fail(JERR_NO_MEMORY);
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return fail(kKeyExport);
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it must be copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(n));
  // The memory BIO's copy holds the private key too.
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

}  // namespace jurix::sec
