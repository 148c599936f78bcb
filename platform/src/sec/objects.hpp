#pragma once
// The objects behind the security services' handles. A key object is a handle of the core's
// table, widened to the 64 bits the interface gives it; so a stale or foreign value is refused
// like any other handle instead of being taken for a pointer.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/handles.hpp"

namespace jurix::sec {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyObject : HandleObject {
  static constexpr int kKind = JURIX_KIND_KEY;
  explicit KeyObject(Pkey k) : key(std::move(k)) {}
  Pkey key;
};

// The bytes a JSECBUFFER points at; the record's first word names this handle.
struct SecBuffer : HandleObject {
  static constexpr int kKind = JURIX_KIND_SEC_BUFFER;
  explicit SecBuffer(std::string b) : bytes(std::move(b)) {}
  ~SecBuffer() override;  // wipes the bytes: they may be a private key
  std::string bytes;
};

// What a SAML validation runs in; created and terminated by jurix_idp_context.
struct IdpContext : HandleObject {
  static constexpr int kKind = JURIX_KIND_IDP_CONTEXT;
};

// A private key from PEM text (PKCS#8 or the traditional forms, unencrypted).
Result<Pkey> load_private_key(std::string_view pem);
// The key as unencrypted PKCS#8 PEM.
Result<std::string> private_key_pem(EVP_PKEY* key);

}  // namespace jurix::sec
