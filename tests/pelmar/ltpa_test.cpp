// The LTPA configurations of the directory: key data and the documents a search keeps or skips.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "support/log_capture.hpp"
#include "pelmar/ltpa.hpp"
#include "pelmar/ltpa_fixture.hpp"
#include "util/base64.hpp"

namespace tovek::pelmar {
namespace {

using japi::JResult;
using test::LtpaItem;

// Checks how raw LTPA key data become an RSA key, and which configuration documents
// find_ltpa_configs returns for a cookie name. The key test needs no directory; the others write
// documents through the fixture, run the search and compare the configurations it returns. Where a
// document is to be skipped, the log lines are compared as well, because they tell which check
// turned it down.
std::string sha1(std::string_view data) {
  // SHA1 writes 20 raw bytes straight into this buffer, so it needs its full size beforehand.
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

class LtpaConfigsTest : public test::LtpaDocumentsTest {
 protected:
  // The log lines of target tovek::pelmar that `fn` wrote.
  template <class F>
  static std::vector<std::string> pelmar_lines(F fn) {
    test::LogCapture log;
    fn();
    std::vector<std::string> out;
    // The space after the colon keeps out targets nested below this one, such as tovek::pelmar::x.
    for (const auto& l : log.lines())
      if (l.find(" tovek::pelmar: ") != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST(LtpaRsaKey, OnlyConsistentNumbersFormAKey) {
  const test::LtpaKeys keys, other;
  const std::string layout = keys.rsa_layout();
  ASSERT_EQ(layout.size(), LTPA_RSA_DATA_SIZE);
  auto key = ltpa_rsa_key(layout);
  ASSERT_TRUE(key);
  // The 259 bytes are d (128), e (3) and n (128), each starting where the last ends, so the
  // modulus begins at 128 + 3 = 131.
  EXPECT_EQ(key->modulus(), layout.substr(131));
  // The body is hashed twice because the signature covers the digest of its digest.
  EXPECT_TRUE(key->verify_sha1(sha1(sha1("body")), keys.sign("body")));
  EXPECT_FALSE(key->verify_sha1(sha1(sha1("body")), other.sign("body")));

  // Flipping bit 1 of a number's last byte keeps it odd, so only a check of the numbers against
  // each other can notice the change.
  std::string d_changed = layout;
  d_changed[127] ^= 0x02;
  std::string e_changed = layout;
  e_changed[130] ^= 0x02;  // 65537 becomes 65539
  std::string n_changed = layout;
  n_changed[258] ^= 0x02;
  // Takes d from one key and e and n from another: each number is well formed, but they do not
  // belong together.
  const std::string mixed = other.rsa_layout().substr(0, 128) + layout.substr(128);
  for (const auto& [what, data] : std::vector<std::pair<std::string, std::string>>{
           {"d changed", d_changed}, {"e changed", e_changed}, {"n changed", n_changed},
           {"d of another key", mixed}, {"all zero", std::string(259, '\0')}, {"258 bytes", layout.substr(1)},
           {"260 bytes", layout + '\0'}})
    EXPECT_FALSE(ltpa_rsa_key(data)) << what;
}

TEST_F(LtpaConfigsTest, UnusableDocumentsAreSkippedAndTheOthersCount) {
  const test::LtpaKeys& k = *keys_;
  // Names no cookie, so it serves LtpaToken2 too; added after each case's document, it shows that
  // the search goes on past a skipped one.
  const auto good = usable("good.example", k);
  const std::string aes15 = base64::encode(std::string(15, 'a'));
  const std::string aes20 = base64::encode(std::string(20, 'a'));
  struct Case {
    const char* what;
    std::vector<LtpaItem> items;
    std::vector<std::string> lines;
    // Whether the case's own document is returned besides the good one.
    bool counts = false;
  };
  const std::string W = "WARN tovek::pelmar: ";
  // The AES length has only a lower bound (15 bytes are refused, 20 accepted), while the RSA data
  // must be exactly 259 bytes. The line feed after the AES text makes its padding illegal: byte 61
  // is '=', first met at offset 22. The short RSA text has 1 + 10 = 11 characters, not a multiple
  // of four.
  const Case cases[] = {
      {"another cookie's", usable("x.example", k, "OtherCookie"), {}},
      {"this cookie's", usable("x.example", k, "LtpaToken2"), {}, true},
      {"any cookie's", usable("x.example", k), {}, true},
      {"keys not sealed", {{"Ltpa_TokenDomain", "x.example"}, {"Ltpa_WS3DESData", k.aes_data()},
                           {"Ltpa_WSRSAData", k.rsa_data()}}, {}, true},
      {"empty domain", with(good, "Ltpa_TokenDomain", ""), {W + "LTPA: unexpected emtpy token domain; skipping."}},
      {"empty aes key", with(good, "Ltpa_WS3DESData", ""), {W + "LTPA: unexpected emtpy aes key; skipping."}},
      {"empty rsa key", with(good, "Ltpa_WSRSAData", ""), {W + "LTPA: unexpected emtpy rsa key; skipping."}},
      {"aes not base64", with(good, "Ltpa_WS3DESData", k.aes_data() + "\n"),
       {W + "Error decoding aes base64.", "DEBUG tovek::pelmar: Error decoding aes base64: Invalid byte 61, offset 22."}},
      {"aes of 15 bytes", with(good, "Ltpa_WS3DESData", aes15), {W + "Expected aes key data length > 16 bytes, got 15"}},
      {"aes of 20 bytes", with(usable("x.example", k), "Ltpa_WS3DESData", aes20), {}, true},
      {"rsa not base64", with(good, "Ltpa_WSRSAData", "A" + k.rsa_data().substr(1, 10)),
       {W + "Error decoding rsa base64.", "DEBUG tovek::pelmar: Error decoding rsa base64: Invalid input length."}},
      {"rsa of 258 bytes", with(good, "Ltpa_WSRSAData", base64::encode(k.rsa_layout().substr(1))),
       {W + "Expected rsa key data length of 259, got 258."}},
      {"rsa of 260 bytes", with(good, "Ltpa_WSRSAData", base64::encode(k.rsa_layout() + "x")),
       {W + "Expected rsa key data length of 259, got 260."}},
      {"inconsistent rsa numbers",
       with(good, "Ltpa_WSRSAData", base64::encode(other_keys_->rsa_layout().substr(0, 128) + k.rsa_layout().substr(128))),
       {W + "LTPA: the rsa key data form no valid key; skipping."}},
  };
  for (const Case& c : cases) {
    // Without this, documents of earlier cases would be found again and spoil the count.
    remove_documents();
    add_document(c.items);
    add_document(good);
    // Declared outside the lambda because pelmar_lines hands back the log lines, not the result of
    // the call.
    JResult<std::vector<LtpaTokenConfig>> found;
    auto lines = pelmar_lines([&] { found = find_ltpa_configs("LtpaToken2"); });
    ASSERT_TRUE(found) << c.what << ": " << found.error().debug();
    EXPECT_EQ(lines, c.lines) << c.what;
    // Stops the test on a wrong count, since front() and back() below need a filled vector.
    ASSERT_EQ(found->size(), c.counts ? 2u : 1u) << c.what;
    EXPECT_EQ(found->back().token_domain, "good.example") << c.what;
    if (c.counts) {
      EXPECT_EQ(found->front().token_domain, "x.example") << c.what;
    }
  }
}

TEST_F(LtpaConfigsTest, KeysComeFromTheDocumentAndTheSearchOrderIsKept) {
  add_document(usable("first.example", *keys_));
  // A second key pair, so that keys taken from the wrong document would show.
  add_document(usable("second.example", *other_keys_));
  auto found = find_ltpa_configs("LtpaToken2");
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].token_domain, "first.example");
  EXPECT_EQ((*found)[0].aes_key, keys_->aes());
  EXPECT_EQ((*found)[0].rsa_key.modulus(), keys_->public_key().modulus());
  EXPECT_EQ((*found)[1].rsa_key.modulus(), other_keys_->public_key().modulus());
}

TEST_F(LtpaConfigsTest, ANoteThatCannotBeDecryptedIsSkippedAndAPlatformFailureFailsTheSearch) {
  add_document(usable("x.example", *keys_));
  {
    // Set only after the document is written, and lifted at the end of the block so that the two
    // faults never overlap.
    test::Fault fault("jurix_note_decrypt", "781");
    JResult<std::vector<LtpaTokenConfig>> found;
    auto lines = pelmar_lines([&] { found = find_ltpa_configs("LtpaToken2"); });
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    // One line only, although the template is in the directory too: a document for another cookie
    // must not get as far as decryption.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO tovek::pelmar: Error decrypting note JurixError { code: 781, fullcode: 781, message: None }"}));
  }
  {
    test::Fault fault("jurix_note_open", "259");
    auto found = find_ltpa_configs("LtpaToken2");
    // Unlike a failed decryption, a note that cannot be opened ends the whole search, and the
    // caller gets the platform's code.
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, 259);
  }
}

}  // namespace
}  // namespace tovek::pelmar
