// The LTPA2 token reader: every check, in the order the reader meets them, on tokens made with a
// fresh key pair.
#include <gtest/gtest.h>

#include <chrono>

#include "japi/japi.hpp"
#include "ltpa2/ltpa2.hpp"
#include "support/ltpa_tokens.hpp"
#include "support/platform_env.hpp"
#include "util/base64.hpp"

namespace tovek::ltpa2 {
namespace {

using std::chrono::seconds;

// A fixed instant half-way through a second: 2025-01-31T08:05:09.500000Z.
constexpr int64_t T = 1738310709;
// A token expiring at T is half a second too old here, and one expiring at T + 1 has half a second
// left.
const UtcTime NOW = UtcTime(seconds(T)) + std::chrono::milliseconds(500);

// Attributes are name:value pairs separated by dollar signs. The expiry is taken as text so that
// tests can pass values that are not numbers.
std::string body_expiring(const std::string& expire) { return "expire:" + expire + "$u:user:r/CN=Jane Doe,O=Example"; }

// Key pairs are costly to generate, so the whole suite shares two: keys_ belongs to the domain
// being read, and other_ stands for a different domain.
class LtpaTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test::LtpaKeys();
    other_ = new test::LtpaKeys();
  }
  static Expected<Attributes, LtpaError> decode(const std::string& token, UtcTime now = NOW) {
    return decode_ltpa2_token(token, keys_->aes(), keys_->public_key(), now);
  }
  // Turns success into a word as well, so that a token accepted by mistake shows up as a plain
  // text mismatch.
  static std::string error_of(const std::string& token, UtcTime now = NOW) {
    auto r = decode(token, now);
    return r ? "accepted" : r.error().debug();
  }
  static inline test::LtpaKeys* keys_ = nullptr;
  static inline test::LtpaKeys* other_ = nullptr;
};

TEST_F(LtpaTokenTest, EachCheckInItsOrder) {
  const test::LtpaKeys& k = *keys_;
  const std::string good_body = body_expiring(std::to_string(T + 1));
  const std::string good = k.token(good_body);
  const std::string signature = base64::encode(k.sign(good_body));
  // 17 bytes encode to 24 characters. Cut by two, the 22 left are no multiple of four, which gives
  // the input length error below.
  std::string seventeen = base64::encode(std::string(17, 'x'));

  // A signature whose first byte is zero, sent without it.
  std::string short_sig_body;
  std::string short_sig;
  // Each number appended to the body changes the signature, until one starts with a zero byte, as
  // roughly one in a couple of hundred does. Sent without that byte it is the same number but one
  // byte short, and the reader must refuse it rather than pad it.
  for (int i = 0; short_sig.empty(); ++i) {
    std::string body = good_body + "$n:" + std::to_string(i);
    std::string sig = k.sign(body);
    if (sig[0] == '\0') {
      short_sig_body = body;
      short_sig = sig.substr(1);
    }
  }

  struct Case {
    const char* what;
    std::string token;
    std::string expected;
  };
  // The rows follow the reader: base64, the count of fields, the signature, then the expiry.
  // TokenShapeError carries the number of fields found between percent signs. The last plaintext
  // byte says how many bytes to remove: with 0, the 16 bytes keep their 11 percent signs and give
  // 12 fields; with 200, more than the 64 present, nothing is left, which counts as one empty
  // field. The row both expired and badly signed fixes that the signature is checked first.
  const Case cases[] = {
      {"blank", good.substr(0, 4) + " " + good.substr(4), "Base64Error(Invalid byte 32, offset 4.)"},
      {"line break", good.substr(0, 8) + "\n" + good.substr(8), "Base64Error(Invalid byte 10, offset 8.)"},
      {"missing pad", seventeen.substr(0, seventeen.size() - 2), "Base64Error(Invalid input length.)"},
      {"non-zero trailing bits", "QR==", "Base64Error(Invalid last symbol 82, offset 1.)"},
      {"17 bytes: no whole blocks, empty plaintext", seventeen, "TokenShapeError(1)"},
      {"last byte 0 removes nothing", k.seal_raw("ab%cd" + std::string(10, '%') + std::string(1, '\0')),
       "TokenShapeError(12)"},
      {"last byte 200 of 64 removes everything", k.seal_raw(std::string(63, '%') + std::string(1, '\xc8')),
       "TokenShapeError(1)"},
      {"four fields", k.seal(good_body + "%0%" + signature + "%x"), "TokenShapeError(4)"},
      {"signature not base64", k.seal(good_body + "%0%!" + signature.substr(1)),
       "Base64Error(Invalid byte 33, offset 0.)"},
      {"signature over another body", k.seal(body_expiring(std::to_string(T + 2)) + "%0%" + signature),
       "SignatureError(the signature does not verify)"},
      {"signature one byte short", k.seal(short_sig_body + "%0%" + base64::encode(short_sig)),
       "SignatureError(the signature does not verify)"},
      {"another domain's signature", k.seal(good_body + "%0%" + base64::encode(other_->sign(good_body))),
       "SignatureError(the signature does not verify)"},
      {"expired, and badly signed", k.seal(body_expiring(std::to_string(T - 9)) + "%0%" + signature),
       "SignatureError(the signature does not verify)"},
      {"expire is the current second",
       k.token(body_expiring(std::to_string(T))),
       "CookieExpired(now: 2025-01-31T08:05:09.500000Z, expire: 2025-01-31T08:05:09.000000Z)"},
      {"expire missing", k.token("u:user:r/CN=Jane Doe"), "ParseExpireError(None)"},
      {"no attributes at all", k.token("nothing"), "ParseExpireError(None)"},
      {"expire with a blank", k.token(body_expiring(" 5")), "ParseExpireError(\" 5\")"},
      {"expire empty", k.token(body_expiring("")), "ParseExpireError(\"\")"},
      {"expire a sign alone", k.token(body_expiring("+")), "ParseExpireError(\"+\")"},
      {"expire in milliseconds, beyond year 9999", k.token(body_expiring("1738310709000000")),
       "ParseExpireError(\"1738310709000000\")"},
      {"expire beyond 64 bits", k.token(body_expiring("9223372036854775808")),
       "ParseExpireError(\"9223372036854775808\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.token), c.expected) << c.what;

  // "another domain's key": the other AES key turns the text to noise; whatever the noise, it is
  // never accepted.
  EXPECT_FALSE(decode(other_->token(good_body)));
}

TEST_F(LtpaTokenTest, ValidUntilTheExpireSecondStrictly) {
  const std::string token = keys_->token(body_expiring(std::to_string(T + 1)));
  EXPECT_TRUE(decode(token)) << "one second later than now";
  // With now equal to the expiry the token is already refused, so the comparison is strict.
  EXPECT_EQ(error_of(token, UtcTime(seconds(T + 1))),
            "CookieExpired(now: 2025-01-31T08:05:10.000000Z, expire: 2025-01-31T08:05:10.000000Z)");
  // A leading plus sign is accepted before digits, while the table above refuses the sign alone.
  EXPECT_TRUE(decode(keys_->token(body_expiring("+" + std::to_string(T + 1)))));
  // A token expiring in an hour, read at the system clock.
  EXPECT_TRUE(decode_ltpa2_token(keys_->token(test::ltpa_body("CN=Jane Doe")), keys_->aes(), keys_->public_key()));
  // The first and the last second of the years 1 to 9999, the range in which a year fits four
  // digits.
  EXPECT_EQ(format_utc(UtcTime(seconds(-62135596800))), "0001-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_utc(UtcTime(seconds(253402300799))), "9999-12-31T23:59:59.000000Z");
}

TEST_F(LtpaTokenTest, AttributesAreSplitAtTheFirstColonAndTheLastOneWins) {
  const std::string expire = std::to_string(T + 60);
  // Pieces are split at the dollar signs, then at their first colon, so a:b:c gives a with the
  // value b:c. The piece without a colon and the empty one between two dollar signs are dropped,
  // the second u replaces the first, blanks are kept, and an empty name is allowed.
  auto r = decode(keys_->token("expire:" + expire + "$a:b:c$nocolon$$u:first$u:user:r/CN=A/B,O=X$ x : y $:empty"));
  ASSERT_TRUE(r) << r.error().debug();
  const Attributes expected = {
      {"expire", expire}, {"a", "b:c"}, {"u", "user:r/CN=A/B,O=X"}, {" x ", " y "}, {"", "empty"}};
  EXPECT_EQ(*r, expected);
}

TEST(LtpaName, CommasBecomeSlashesInPlatformText) {
  // Called for its effect alone, before the first conversion to platform text.
  test::platform_data_dir();
  EXPECT_EQ(ltpa_name_to_jurix("CN=Jane Doe,O=Example,C=DE"), japi::string_to_jmbcs("CN=Jane Doe/O=Example/C=DE"));
  const std::string plain = ltpa_name_to_jurix("CN=Jörg Müller");
  EXPECT_EQ(plain, japi::string_to_jmbcs("CN=Jörg Müller"));
  // Must come first, because back() on an empty string is undefined.
  ASSERT_FALSE(plain.empty());
  // The terminating zero is part of the string and counts in its size, so a caller that needs the
  // length of the name alone must leave it out.
  EXPECT_EQ(plain.back(), '\0');
}

}  // namespace
}  // namespace tovek::ltpa2
