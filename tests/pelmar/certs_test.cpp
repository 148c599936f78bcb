// Key-file certificates and ACME challenges in a certificate store filled with jurixadm.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "pelmar/pelmar.hpp"
#include "pelmar/platform_fixture.hpp"

namespace tovek::pelmar {
namespace {

// Fills the store once with one key file and two challenges, which the tests only read. The
// certificate is made on the spot with openssl.
class CertStoreTest : public test::PlatformTest {
 protected:
  static void SetUpTestSuite() {
    test::platform_data_dir();
    // gtest calls SetUpTestSuite again when tests are repeated in one process; the static flag
    // keeps the entries from being added a second time.
    static bool filled = false;
    if (filled) return;
    filled = true;
    const auto dir = test::platform_data_dir();
    // The -nodes option leaves the private key unencrypted, so it can later be parsed without a
    // passphrase.
    auto r = test::run("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=web.example",
                        "-days", "2", "-keyout", (dir / "h8.key").string(), "-out",
                        (dir / "h8.crt").string()},
                       {});
    ASSERT_EQ(r.status, 0) << r.err;
    // The host is stored as "Web.Example" but looked up as "web.example", so the match has to
    // ignore letter case.
    admin({"keyfile", "add", "--host", "Web.Example", "--servers", "CN=Server1/O=Example",
           "--chain", (dir / "h8.crt").string(), "--key", (dir / "h8.key").string()});
    admin({"acme", "add", "tok-en_1", "the-content"});
    admin({"acme", "add", "empty_one", ""});
  }
};

TEST_F(CertStoreTest, KeyFileOfTheHostComesBackAsPem) {
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a key file was found.
  auto found = find_key_file_certs("web.example");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->chain.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // The BIO reads straight from the string without copying it, so found must outlive bio.
  BIO* bio = BIO_new_mem_buf((*found)->key.data(), static_cast<int>((*found)->key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  EXPECT_NE(key, nullptr) << (*found)->key.substr(0, 40);
  EVP_PKEY_free(key);
  BIO_free(bio);
}

TEST_F(CertStoreTest, InsertedTextCannotWidenTheSelection) {
  // Hosts that would end the constant early find nothing and break nothing.
  for (std::string host : {"other.example", "web.example\"", "x}) | @True | ({", "x\") | @True | (\"",
                           "web.example\\", "web\nexample", ""}) {
    // For a host, no match is a success with nothing inside; for a challenge below, it is an error
    // whose message repeats the requested path unchanged.
    auto found = find_key_file_certs(host);
    ASSERT_TRUE(found) << host << ": " << found.error().text();
    EXPECT_FALSE(*found) << host;
  }
  for (std::string token : {"x\") | @True | (\"", "a}b", "tok-en_1\"", "", "../tok-en_1"}) {
    auto r = find_acme_challenge("/.well-known/acme-challenge/" + token);
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().message,
              "No acme challenge found for /.well-known/acme-challenge/" + token + ".");
  }
}

// Challenges are found by the full request path, although they were added by token alone. Letter
// case counts here, unlike for hosts.
TEST_F(CertStoreTest, AcmeChallengesByTheirWholeName) {
  EXPECT_EQ(find_acme_challenge("/.well-known/acme-challenge/tok-en_1").value(), "the-content");
  EXPECT_EQ(find_acme_challenge("/.well-known/acme-challenge/empty_one").value(), "");
  EXPECT_FALSE(find_acme_challenge("/.well-known/acme-challenge/TOK-EN_1"));  // case counts
  EXPECT_FALSE(find_acme_challenge("tok-en_1"));  // the bare token is not the stored name
}

}  // namespace
}  // namespace tovek::pelmar
