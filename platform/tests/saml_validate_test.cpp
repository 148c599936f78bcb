// The SAML services against responses made here with the identity provider's key: one good
// response and a corpus of forged, altered, misaddressed, stale and hostile ones, of which none
// may pass; the assertion fields; the signature of redirect-binding requests; and the store of
// used assertions.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/charset.hpp"
#include "core/handles.hpp"
#include "core/sqlite.hpp"
#include "jurixlib.h"
#include "saml/codes.hpp"
#include "saml/replay.hpp"
#include "saml_support.hpp"
#include "support.hpp"

namespace {

using namespace jurix;
using test::ResponseSpec;
using test::TestKeys;

// These values are given to the configuration in SetUp and repeated in the good responses: kEntity
// as Issuer, kProvider as Audience, kAcs as both Destination and Recipient. A case that departs
// from one of them must be refused.
constexpr const char* kHost = "web.example.com";
constexpr const char* kProvider = "https://web.example.com";
constexpr const char* kAcs = "https://web.example.com/names.jdb?SAMLLogin";
constexpr const char* kEntity = "https://idp.example.com/metadata";

// The first two pairs share their common name, so a check by name could not tell them apart; the
// third signs the requests this side sends.
struct Keys {
  TestKeys idp = TestKeys::make("idp.example.com");
  TestKeys attacker = TestKeys::make("idp.example.com");  // the same name, another key
  TestKeys sp = TestKeys::make("web.example.com");
};

// Gives each test a data directory with one configured identity provider and an open context.
// Tests build a spec with good, change a field, sign it and pass the text to validate. TearDown
// also checks that the test left no handle open.
class Saml : public ::testing::Test {
 protected:
  // Generating three RSA keys takes time, so they are made once and the tests share them without
  // changing them.
  static void SetUpTestSuite() { keys_ = new Keys; }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(test::jurixadm(dir_.path(), {"init"}).exit_code, 0);
    // The provider's side is given as a certificate and this side as a private key: one checks
    // incoming responses, the other signs outgoing requests.
    dir_.write("idp.pem", keys_->idp.cert_pem);
    dir_.write("sp.pem", keys_->sp.key_pem);
    // The company name "Example" is also what the redirect test passes to choose the signing key.
    auto r = test::jurixadm(dir_.path(), {"idp", "add", "--host", kHost, "--provider-id", kProvider, "--sso",
                                          "https://idp.example.com/sso", "--company", "Example", "--entity-id",
                                          kEntity, "--idp-cert", dir_.file("idp.pem").string(), "--sp-key",
                                          dir_.file("sp.pem").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ::setenv("JURIX_DATA", dir_.path().c_str(), 1);
    ASSERT_EQ(jurix_idp_context(&context_, JURIX_IDP_CONTEXT_CREATE), 0);
    // Taken after the context is opened, so the context is part of the baseline.
    before_ = handles().counts();
  }
  void TearDown() override {
    // Compared before the context is terminated, because the baseline counts it as open.
    EXPECT_EQ(handles().counts(), before_) << "a handle was left open";
    jurix_idp_context(&context_, JURIX_IDP_CONTEXT_TERMINATE);
    ::unsetenv("JURIX_DATA");
  }

  // A response that passes every check, each case changes what it tests.
  static ResponseSpec good(const std::string& id) {
    // Each call needs its own id: good("4") gives _r4 and _a4. A repeated assertion id would be
    // refused as a replay and hide the status a case is meant to show.
    ResponseSpec s;
    s.response_id = "_r" + id;
    s.assertion_id = "_a" + id;
    s.issuer = kEntity;
    s.destination = kAcs;
    s.recipient = kAcs;
    s.audience = kProvider;
    return s;
  }

  // The status of a validation, and the user name when it passed.
  std::pair<JSTATUS, std::string> validate(const std::string& response, const char* host = kHost) {
    // Starts at zero so that a refused call can be seen to leave it so. An accepted assertion is
    // freed here, so callers have no handle to look after.
    JASSERTION a = 0;
    const JSTATUS s = jurix_saml_validate_response(reinterpret_cast<const uint8_t*>(response.data()),
                                                   static_cast<uint32_t>(response.size()), 0,
                                                   test::jmbcs(host).c_str(), 0, &a, context_);
    std::string name;
    if (s == 0) {
      // The buffer is one byte longer than the size passed. The name comes back in the platform's
      // text encoding and is turned into UTF-8 to compare with literals.
      char buf[257] = {};
      uint32_t len = 0;
      EXPECT_EQ(jurix_saml_assertion_field(a, JURIX_SAML_FIELD_USERNAME, 256, buf, &len), 0);
      name = charset::to_utf8(std::string_view(buf, len));
      jurix_saml_assertion_free(&a);
      EXPECT_EQ(a, 0u);
    } else {
      EXPECT_EQ(a, 0u) << "a refused response left an assertion";
    }
    return {s, name};
  }

  // Set for as long as the suite runs; the tests borrow it.
  static Keys* keys_;
  test::DataDir dir_;
  uint32_t context_ = 0;
  // One count of open handles for each kind.
  std::array<uint32_t, JURIX_HANDLE_KINDS> before_{};
};

Keys* Saml::keys_ = nullptr;

// All responses are built first and validated afterwards in the order they were added. The replay
// case depends on that order, since the first response must have been accepted before it comes
// again.
TEST_F(Saml, CorpusAcceptsOnlyTheGoodResponses) {
  const TestKeys& idp = keys_->idp;
  struct Case {
    std::string name;
    std::string xml;
    JSTATUS expected;
  };
  std::vector<Case> cases;
  // Signs the spec as it stands, with the provider's key unless another is given. Cases that alter
  // the text after signing do not use it and push their Case themselves.
  auto add = [&](std::string name, const ResponseSpec& spec, JSTATUS expected, const TestKeys* k = nullptr) {
    cases.push_back({std::move(name), test::signed_response(spec, k ? *k : idp), expected});
  };

  add("good: assertion signed", good("1"), 0);
  {
    auto s = good("2");
    // The Response's digest covers the Assertion within it, so the Assertion needs no signature of
    // its own.
    s.sign_assertion = false;
    s.sign_response = true;
    add("good: response signed", s, 0);
  }
  {
    auto s = good("3");
    s.sign_response = true;
    add("good: both signed", s, 0);
  }
  {
    Case c{"tampered NameID", test::signed_response(good("4"), idp), saml::kSignature};
    // Changed after signing, so the digest of the Assertion no longer matches. Both names have
    // eight characters, and the rest of the text stays as it was.
    c.xml.replace(c.xml.find("Jane Doe"), 8, "Jack Doe");
    cases.push_back(std::move(c));
  }
  {
    auto s = good("5");
    s.sign_response = true;
    s.sign_assertion = false;
    Case c{"tampered NameID under a response signature", test::signed_response(s, idp), saml::kSignature};
    // The NameID lies inside the signed Response, so its digest has to catch the same change.
    c.xml.replace(c.xml.find("Jane Doe"), 8, "Jack Doe");
    cases.push_back(std::move(c));
  }
  {
    auto s = good("6");
    s.sign_assertion = false;
    add("unsigned", s, saml::kSignature);
  }
  // The signature does match the certificate sent along in KeyInfo. Refusal shows that the
  // configured certificate decides, not the one in the message.
  add("signed with another key, its certificate in KeyInfo", good("7"), saml::kSignature, &keys_->attacker);
  // Well-formed, with the right issuer and a current time, but unsigned. It names Admin, so taking
  // the wrong assertion would show in the user name. Its saml prefix is declared on the Response
  // it is put into.
  const std::string evil =
      "<saml:Assertion ID=\"_evil\" Version=\"2.0\" IssueInstant=\"" + test::utc_time(0) +
      "\"><saml:Issuer>" + std::string(kEntity) +
      "</saml:Issuer><saml:Subject><saml:NameID>Admin</saml:NameID></saml:Subject></saml:Assertion>";
  {
    auto s = good("8");
    // The Assertion's own signature does not cover its siblings and stays valid, so the second
    // assertion itself has to be the reason for refusal.
    s.before_assertion = evil;
    add("wrapping: unsigned assertion before the signed one", s, saml::kStructure);
  }
  {
    auto s = good("9");
    s.after_assertion = evil;
    add("wrapping: unsigned assertion after the signed one", s, saml::kStructure);
  }
  {
    auto s = good("10");
    s.sign_response = true;
    s.sign_assertion = false;
    Case c{"wrapping: the signed assertion moved into Extensions", test::signed_response(s, idp), saml::kStructure};
    // The closing tag has 17 characters, so the range takes it in. The assertion is copied and
    // replaced before anything is inserted at Status, which lies earlier in the text and would
    // shift both positions.
    const size_t from = c.xml.find("<saml:Assertion"), to = c.xml.find("</saml:Assertion>") + 17;
    const std::string moved = c.xml.substr(from, to - from);
    c.xml.replace(from, to - from, evil);
    c.xml.insert(c.xml.find("<samlp:Status>"), "<samlp:Extensions>" + moved + "</samlp:Extensions>");
    cases.push_back(std::move(c));
  }
  {
    auto s = good("11");
    // The Assertion's signature is genuine but refers to "#_other", this element. It says nothing
    // about the Assertion it sits in, so a signature that verifies is not enough: it has to cover
    // the element that is read.
    s.before_assertion = "<samlp:Extensions ID=\"_other\"><x:Note xmlns:x=\"urn:x\">signed</x:Note></samlp:Extensions>";
    s.assertion_reference = "_other";
    add("signature over another element", s, saml::kSignature);
  }
  {
    Case c{"duplicated ID", test::signed_response(good("12"), idp), saml::kStructure};
    // Two elements now carry _a12, so the reference "#_a12" no longer names one of them for
    // certain. The expected status is for the structure, not for the signature.
    c.xml.insert(c.xml.find("<saml:Assertion"), "<samlp:Extensions ID=\"_a12\"/>");
    cases.push_back(std::move(c));
  }
  {
    auto s = good("13");
    // Made with the right key over the right element, so the algorithms are the one reason for
    // refusal.
    s.signature_method = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
    s.digest_method = "http://www.w3.org/2000/09/xmldsig#sha1";
    add("RSA-SHA1 signature", s, saml::kSignature);
  }
  {
    auto s = good("14");
    // The comment splits the name into two text nodes, and a reader that took the first would see
    // "Jane Doe". This canonicalization leaves comments out, so the signature holds with or
    // without it and cannot reveal it.
    s.name_id = "Jane Doe<!---->.evil";
    add("comment inside the NameID", s, saml::kStructure);
  }
  {
    auto s = good("15");
    // Here and in the cases down to the failed status, a field is changed before signing. The
    // signature is valid, so the status has to come from the check of that field.
    s.issuer = "https://evil.example.com";
    add("wrong issuer", s, saml::kIssuer);
  }
  {
    auto s = good("16");
    s.audience = "https://other.example.com";
    add("wrong audience", s, saml::kAudience);
  }
  {
    auto s = good("17");
    s.destination = "https://other.example.com/names.jdb?SAMLLogin";
    add("wrong destination", s, saml::kDestination);
  }
  {
    auto s = good("18");
    // The recipient of the bearer confirmation is checked as well as the Destination of the
    // Response, and both give the same status.
    s.recipient = "https://other.example.com/names.jdb?SAMLLogin";
    add("wrong recipient", s, saml::kDestination);
  }
  {
    auto s = good("19");
    // The window closed an hour ago, so the time the test takes to run cannot affect the result.
    s.not_before = -7200;
    s.not_on_or_after = -3600;
    add("expired", s, saml::kTimeWindow);
  }
  {
    auto s = good("20");
    s.not_before = 3600;
    s.not_on_or_after = 7200;
    add("not yet valid", s, saml::kTimeWindow);
  }
  {
    auto s = good("21");
    s.status = "urn:oasis:names:tc:SAML:2.0:status:Responder";
    add("failed status", s, saml::kStatus);
  }
  {
    Case c{"DOCTYPE with an entity", test::signed_response(good("22"), idp), saml::kDoctype};
    // The entity stands for the name that was signed, so a parser that expanded it would see the
    // original text. The DOCTYPE goes before the root element but after the XML declaration that
    // signed responses begin with.
    c.xml.replace(c.xml.find("Jane Doe"), 8, "&who;");
    c.xml.insert(c.xml.find("<samlp:Response"), "<!DOCTYPE samlp:Response [<!ENTITY who \"Jane Doe\">]>");
    cases.push_back(std::move(c));
  }
  // The same bytes as the first case, with a valid signature and time window; what has changed is
  // that the assertion has been used.
  cases.push_back({"replay of the first good response", cases.front().xml, saml::kReplay});
  cases.push_back({"not XML", "SAMLResponse", saml::kNotXml});
  // Well-formed, but 1,048,576 characters and 7 more for the tags, so the status is owed to its
  // size.
  cases.push_back({"oversized", "<a>" + std::string(1 << 20, 'x') + "</a>", saml::kNotXml});

  int accepted = 0;
  for (const Case& c : cases) {
    auto [status, name] = validate(c.xml);
    EXPECT_EQ(status, c.expected) << c.name;
    if (status == 0) {
      ++accepted;
      EXPECT_EQ(name, "Jane Doe") << c.name;
    }
  }
  // Guards the table itself: a forged case entered with an expected status of 0 would raise the
  // count.
  EXPECT_EQ(accepted, 3) << "only the three good responses may pass";
}

TEST_F(Saml, TheHostChoosesTheConfiguration) {
  const std::string ok = test::signed_response(good("h1"), keys_->idp);
  // A refusal for want of a configuration must not mark the assertion as used, since the next line
  // has the same response accepted.
  EXPECT_EQ(validate(ok, "other.example.com").first, saml::kNoIdpConfig);
  EXPECT_EQ(validate(ok, "WEB.Example.COM").first, 0) << "host names compare without regard to case";

  // A disabled configuration validates nothing.
  auto r = test::jurixadm(dir_.path(), {"idp", "add", "--host", kHost, "--provider-id", kProvider, "--sso",
                                        "https://idp.example.com/sso", "--company", "Example", "--entity-id", kEntity,
                                        "--idp-cert", dir_.file("idp.pem").string(), "--sp-key",
                                        dir_.file("sp.pem").string(), "--disable"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A new id, so the refusal cannot come from the replay check. The command above named the same
  // host again, this time with --disable.
  EXPECT_EQ(validate(test::signed_response(good("h2"), keys_->idp)).first, saml::kNoIdpConfig);
}

TEST_F(Saml, ValidationNeedsALiveContext) {
  const std::string ok = test::signed_response(good("c1"), keys_->idp);
  uint32_t gone = 0;
  ASSERT_EQ(jurix_idp_context(&gone, JURIX_IDP_CONTEXT_CREATE), 0);
  // Terminating clears the variable, so the old handle is copied first.
  const uint32_t stale = gone;
  ASSERT_EQ(jurix_idp_context(&gone, JURIX_IDP_CONTEXT_TERMINATE), 0);
  JASSERTION a = 0;
  EXPECT_EQ(jurix_saml_validate_response(reinterpret_cast<const uint8_t*>(ok.data()), static_cast<uint32_t>(ok.size()),
                                         0, kHost, 0, &a, stale),
            JERR_BAD_HANDLE);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(validate(ok).first, 0) << "the refused call used nothing up";
}

TEST_F(Saml, AssertionFieldIsTheNameIdInPlatformText) {
  auto s = good("f1");
  s.name_id = "Jörg Müller";
  const std::string xml = test::signed_response(s, keys_->idp);
  JASSERTION a = 0;
  ASSERT_EQ(jurix_saml_validate_response(reinterpret_cast<const uint8_t*>(xml.data()),
                                         static_cast<uint32_t>(xml.size()), 0, kHost, 0, &a, context_),
            0);
  char buf[257] = {};
  // A value the call has to overwrite, so a length left unset would be noticed.
  uint32_t len = 99;
  EXPECT_EQ(jurix_saml_assertion_field(a, JURIX_SAML_FIELD_USERNAME, 256, buf, &len), 0);
  // This compares just the first len bytes and would pass for a shortened name; the next check
  // settles the length. The name has 11 characters, of which ö and ü take two bytes each, so 13.
  EXPECT_EQ(std::string(buf, len), test::jmbcs("Jörg Müller").substr(0, len));
  EXPECT_EQ(len, std::string("Jörg Müller").size());
  // Too small a buffer is refused rather than handing out a shortened name.
  EXPECT_EQ(jurix_saml_assertion_field(a, JURIX_SAML_FIELD_USERNAME, 5, buf, &len), JERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(jurix_saml_assertion_field(a, 1, 256, buf, &len), saml::kUnknownField);
  jurix_saml_assertion_free(&a);
  // Freeing the assertion ends its handle, so a later read is refused and does not reach old data.
  EXPECT_EQ(jurix_saml_assertion_field(a, JURIX_SAML_FIELD_USERNAME, 256, buf, &len), JERR_BAD_HANDLE);
  jurix_saml_assertion_free(&a);  // a second free does nothing
}

// The public key of a PEM certificate.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(const std::string& key_pem) {
  // The PEM passed in holds a private key, and the pair read from it serves to verify as well. The
  // BIO reads the string in place without copying. A text that does not parse gives a null key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                &BIO_free);
  return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free};
}

// The input must be valid base64 of at least two characters. EVP_DecodeBlock yields three bytes
// for every four characters and counts padding as zero bytes, so the "=" signs are subtracted: a
// 256-byte signature has 344 characters, decodes to 258 bytes and loses two.
std::string unbase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(static_cast<size_t>(n) - std::count(b64.end() - 2, b64.end(), '='));
  return out;
}

TEST_F(Saml, RedirectQueriesAreSignedWithTheSignersKey) {
  const std::string query =
      "SAMLRequest=fZBBT8MwDIXv%2FIoo9zRp1a1qtHZC2mUSXGBw4BalZmTKktZ&RelayState=%2Ftovek%2F"
      "&SigAlg=http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%23rsa-sha256";
  // Only points at the query's bytes, so the string has to outlive the call. Its length field
  // holds 16 bits.
  JSIGNINPUT in{};
  in.length = static_cast<uint16_t>(query.size());
  in.data = query.data();
  JSECBUFFER out{};
  ASSERT_EQ(SECBindSignAuthnRequestData(nullptr, "Example", &in, &out), 0);
  ASSERT_NE(out.data, nullptr);
  // Decoded into a string of its own before the buffer is freed.
  const std::string sig = unbase64(std::string(out.data, out.length));
  jurix_sec_buffer_free(&out);
  EXPECT_EQ(out.data, nullptr);

  auto key = public_key(keys_->sp.key_pem);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // SHA-256 with OpenSSL's default RSA padding is what the SigAlg in the query names.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(query.data()), query.size()),
            1)
      << "the signature covers exactly the bytes given";

  EXPECT_EQ(SECBindSignAuthnRequestData(nullptr, "Nobody", &in, &out), saml::kNoSigner);
  EXPECT_EQ(out.data, nullptr);
}

// The store of used assertions, in the data directory and shared by every process that validates.
TEST(SamlReplayStore, KeepsKeysInTheDataDirectoryUntilTheyExpire) {
  test::DataDir dir;
  // No jurixadm init runs in this test, so the directory is made here.
  std::filesystem::create_directories(dir.path());
  EXPECT_TRUE(saml::remember_once(dir.path(), "idp\n_a1", 100, 0));
  // The last two arguments are the expiry and the current time. At 99 the key that expires at 100
  // is still held; at 100 it counts as expired and can be stored anew, now until 300.
  auto again = saml::remember_once(dir.path(), "idp\n_a1", 100, 99);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, saml::kReplay);
  EXPECT_TRUE(saml::remember_once(dir.path(), "idp\n_a1", 300, 100)) << "dropped once it expired";

  // What another process wrote in the file is refused here too.
  const auto file = dir.file(saml::kReplayFile);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    // The block closes this connection before the store is used again.
    auto other = sql::Connection::open(file, false);
    ASSERT_TRUE(other) << other.error();
    // The escape puts a real line break into the SQL literal, so the key is the same as the one
    // looked up below.
    ASSERT_TRUE((*other)->exec("INSERT INTO used_assertions(key, expires) VALUES('idp\n_other', 500)"));
  }
  auto theirs = saml::remember_once(dir.path(), "idp\n_other", 500, 200);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().status, saml::kReplay);

  // A store that others may write could have been emptied by them: no login is checked against it.
  std::filesystem::permissions(file, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  // A key not used before, so the refusal comes from the file's permissions and not from a replay.
  auto exposed = saml::remember_once(dir.path(), "idp\n_a2", 500, 200);
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().status, saml::kReplayStore);
}

}  // namespace
