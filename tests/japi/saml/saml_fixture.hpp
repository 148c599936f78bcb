#pragma once
// The platform of the test process with one identity provider in its catalogue, for the host
// web.example.com: this server signs its requests as "Example" with a key made for the tests.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "pelmar/platform_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tovek::test {

inline constexpr const char* SAML_HOST = "web.example.com";
inline constexpr const char* SAML_PROVIDER = "https://web.example.com";
inline constexpr const char* SAML_SIGNER = "Example";

struct SamlKeys {
  TempDir dir;
  KeyFiles sp = make_rsa_key(dir.path(), "sp");
  KeyFiles idp = make_rsa_key(dir.path(), "idp");
};

// The keys, made and registered with the catalogue once per process.
inline const SamlKeys& saml_keys() {
  static SamlKeys* keys = [] {
    platform_data_dir();
    auto* k = new SamlKeys;
    auto r = adm({"idp", "add", "--host", SAML_HOST, "--provider-id", SAML_PROVIDER, "--sso",
                  "https://idp.example.com/sso", "--slo", "https://idp.example.com/slo?from=sp", "--company",
                  SAML_SIGNER, "--entity-id", "https://idp.example.com", "--idp-cert", k->idp.cert.string(),
                  "--sp-key", k->sp.key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return k;
  }();
  return *keys;
}

// True when `signature` (standard base64) is this server's RSA-SHA256 signature over `text`.
inline bool signed_by_sp(const std::string& text, const std::string& signature) {
  const std::string pem = read_file(saml_keys().sp.cert);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return false;
  std::string raw(signature.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()));
  if (n < 0) return false;
  for (size_t i = signature.size(); i > 0 && signature[i - 1] == '='; --i) --n;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw.data()), static_cast<size_t>(n),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

class SamlPlatformTest : public PlatformTest {
 protected:
  void SetUp() override {
    saml_keys();
    PlatformTest::SetUp();
  }
};

}  // namespace tovek::test
