// `jurixadm idp add`: the catalogue entries an administrator makes for SAML login.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "saml_support.hpp"
#include "support.hpp"

namespace {

using jurix::test::jurixadm;

// Runs the real command against a fresh data directory for each test, with the key and certificate
// files it needs already written there. The key pairs are shared by the whole suite, as the tests
// only read them.
class AdmIdp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The second service provider key exists so that a test can offer a different signing key
    // under an already used signer name.
    keys_ = new Keys{jurix::test::TestKeys::make("idp"), jurix::test::TestKeys::make("sp"),
                     jurix::test::TestKeys::make("sp2")};
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no entry is added to a
    // directory that init could not set up.
    ASSERT_EQ(jurixadm(dir_.path(), {"init"}).exit_code, 0);
    dir_.write("idp.crt", keys_->idp.cert_pem);
    dir_.write("sp.key", keys_->sp.key_pem);
    dir_.write("sp2.key", keys_->sp2.key_pem);
    dir_.write("not.pem", "hello\n");
    // An elliptic curve key in proper PEM form: it can be read, so its refusal has to come from
    // the key type and not from the file format. The unique_ptr deleters free the OpenSSL objects
    // when SetUp returns.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into memory that the BIO still owns, and the text has no NUL to rely on,
    // so it is copied by length while the BIO is alive.
    const long n = BIO_get_mem_data(bio.get(), &data);
    dir_.write("ec.key", std::string(data, static_cast<size_t>(n)));
  }

  // idp add for the hosts with good values, `extra` appended (a later option overrides).
  jurix::test::Run add(std::vector<std::string> hosts, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"idp", "add", "--host"};
    args.insert(args.end(), hosts.begin(), hosts.end());
    // Options sit at even positions, each followed by its value. The loop below steps by two and
    // erases both, so an extra of --sso /sso takes out one pair and leaves 10 of the 12 strings.
    // Stepping on after an erase skips a pair, which does no harm because each option occurs once
    // in this list. An extra such as --slo matches nothing and is only appended.
    std::vector<std::string> rest = {"--provider-id", "https://web.example.com", "--sso", "https://idp.example.com/sso",
                                     "--company", "Example", "--entity-id", "https://idp.example.com",
                                     "--idp-cert", dir_.file("idp.crt").string(), "--sp-key",
                                     dir_.file("sp.key").string()};
    // An option given in `extra` replaces the default one.
    for (size_t i = 0; i + 1 < extra.size(); ++i)
      for (size_t j = 0; j + 1 < rest.size(); j += 2)
        if (extra[i] == rest[j]) rest.erase(rest.begin() + j, rest.begin() + j + 2);
    // The host names must directly follow --host, so the remaining options can only be joined
    // after them.
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return jurixadm(dir_.path(), args);
  }

  struct Keys {
    jurix::test::TestKeys idp, sp, sp2;
  };
  static Keys* keys_;
  jurix::test::DataDir dir_;
};

AdmIdp::Keys* AdmIdp::keys_ = nullptr;

TEST_F(AdmIdp, AddsAndReplacesTheEntryOfTheSameHosts) {
  // The hosts come back in the second call in another order and another case. Both calls must
  // count as the same set of hosts, or the second would add an entry and not replace one.
  auto r = add({"web.example.com", "WEB2.example.com"}, {"--slo", "https://idp.example.com/slo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Added the IdPConfig document for web.example.com WEB2.example.com in idpcat.jdb"),
            std::string::npos)
      << r.out;
  // Leaving out --slo is deliberate: if the new values were merged into the old entry, the old
  // logout address would survive and the dump below would show it.
  r = add({"web2.example.com", "web.example.com"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Replaced"), std::string::npos) << r.out;

  const std::string dump = jurixadm(dir_.path(), {"db", "dump", "idpcat.jdb"}).out;
  EXPECT_EQ(dump.find("SAMLSloUrl"), std::string::npos) << "the replacement has no logout address\n" << dump;
  // This check also gives the two negative ones their worth, since an empty dump would satisfy
  // them both.
  EXPECT_NE(dump.find("IdPEntityID"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("PRIVATE KEY"), std::string::npos) << "the signing key is sealed\n" << dump;
}

TEST_F(AdmIdp, RefusesWhatTheServerCouldNotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts, extra;
    const char* message;
  };
  // Each row spoils one value and leaves the rest good, so the expected message can only come from
  // that value. 65536 is one above the highest port, while 000443 would be a valid number and
  // fails on its six digits alone.
  const Case cases[] = {
      {"host with a brace", {"a}b"}, {}, "is not a host name"},
      {"relative sso", {"web.example.com"}, {"--sso", "/sso"}, "not an absolute http or https address"},
      {"sso port of letters", {"web.example.com"}, {"--sso", "https://idp:x:y/sso"}, "the port is not a number"},
      {"sso port above 65535", {"web.example.com"}, {"--sso", "https://idp:65536/sso"}, "the port is above 65535"},
      {"slo port of six digits", {"web.example.com"}, {"--slo", "https://idp:000443/slo"}, "1 to 5 digits"},
      {"provider id without a host", {"web.example.com"}, {"--provider-id", "https://:8443"}, "the host is empty"},
      {"sso IPv6 host unclosed", {"web.example.com"}, {"--sso", "https://[::1/sso"}, "no closing ']'"},
      {"sso with a blank", {"web.example.com"}, {"--sso", "https://idp/s so"}, "the path holds a character"},
      {"provider id with a final slash", {"web.example.com"}, {"--provider-id", "https://web.example.com/"},
       "base address"},
      {"provider id with a query", {"web.example.com"}, {"--provider-id", "https://web.example.com?x"}, "base address"},
      {"no certificate", {"web.example.com"}, {"--idp-cert", "NOT"}, "not a PEM file of certificates"},
      {"not an RSA key", {"web.example.com"}, {"--sp-key", "EC"}, "must be an RSA key"},
      {"empty entity ID", {"web.example.com"}, {"--entity-id", ""}, "--entity-id is empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = c.extra;
    for (std::string& e : extra) {
      // NOT and EC in the table are marks for files in this test's own directory. Only a string
      // equal to the whole mark is swapped, so option names pass through unchanged.
      if (e == "NOT") e = dir_.file("not.pem").string();
      if (e == "EC") e = dir_.file("ec.key").string();
    }
    auto r = add(c.hosts, extra);
    EXPECT_NE(r.exit_code, 0) << c.name;
    // The exit code alone would not do, because a row could then pass by being refused for some
    // other reason.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(AdmIdp, OneSignerNameSignsWithOneKey) {
  ASSERT_EQ(add({"a.example.com"}).exit_code, 0);
  // Both calls use the default company, so the same signer name would get a second key, and that
  // is refused. The call after this one differs only in --company and succeeds.
  auto r = add({"b.example.com"}, {"--sp-key", dir_.file("sp2.key").string()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("already signs with another key"), std::string::npos) << r.err;
  EXPECT_EQ(add({"b.example.com"}, {"--sp-key", dir_.file("sp2.key").string(), "--company", "Other"}).exit_code, 0);
  // A second enabled entry for a host is allowed, with a note that the server takes the first.
  r = add({"a.example.com", "c.example.com"});
  // The host set {a, c} is not the set {a} of the first entry, so this adds an entry and does not
  // replace one. The command succeeds, yet the note goes to the error output.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("also served by the enabled IdP configuration"), std::string::npos) << r.err;
}

}  // namespace
