// The requests this server sends to identity providers: their XML to the byte, the query whose
// bytes the platform signs, and the address it all goes to.
#include "japi/saml/requests.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "japi/saml/deflate.hpp"
#include "japi/saml/saml_fixture.hpp"
#include "japi/saml/sign.hpp"
#include "web/forms.hpp"

namespace tovek::japi::saml {
namespace {

// Fixed ID and time, so that the XML can be compared to the byte. The ID has the shape new_stamp
// gives: '_' and 32 characters.
const RequestStamp STAMP{"_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", "2024-05-06T07:08:09Z"};

// Without `slo` the configuration has no logout address, and logout requests then go to the `sso`
// address.
SamlConfig config(std::string sso, std::optional<std::string> slo = std::nullopt) {
  return SamlConfig{test::SAML_SIGNER, test::SAML_PROVIDER, std::move(sso), std::move(slo)};
}

// A redirect address taken apart: before the query, the raw query pairs, the fragment.
struct Redirect {
  std::string base, fragment;
  std::vector<std::pair<std::string, std::string>> raw;  // still encoded
  std::string signed_part;                               // the query up to "&Signature="

  // Needs an address with a '?' and, if there is a fragment, a '#' after it.
  explicit Redirect(const std::string& url) {
    const size_t q = url.find('?'), h = url.find('#');
    base = url.substr(0, q);
    fragment = h == std::string::npos ? "" : url.substr(h);
    // The length leaves out both separators: in "h/s?a=1#f" q is 3 and h is 7, so three characters
    // from position 4 give "a=1".
    const std::string query = url.substr(q + 1, (h == std::string::npos ? url.size() : h) - q - 1);
    // The pairs stay encoded here because the signature covers the bytes as they stand in the
    // address; decoding and encoding again could change them.
    signed_part = query.substr(0, query.find("&Signature="));
    // The `<=` keeps an empty last pair: "a=1&" gives "a=1" and then an empty pair at position 4,
    // so a stray '&' shows up in names().
    for (size_t pos = 0; pos <= query.size();) {
      size_t end = query.find('&', pos);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(pos, end - pos);
      const size_t eq = pair.find('=');
      raw.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
      pos = end + 1;
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : raw) out.push_back(p.first);
    return out;
  }
  // The decoded value of a pair.
  std::string value(const std::string& name) const {
    // The form parser does the decoding, so '+' becomes a space and %XX a byte. The first pair of
    // that name counts, and a missing name gives a text that fails the comparison.
    for (const auto& p : raw)
      if (p.first == name) return std::string(*web::parse_urlencoded("v=" + p.second)->first("v"));
    return "(none)";
  }
  // The XML the SAMLRequest carries.
  std::string xml() const {
    const std::string b64 = value("SAMLRequest");
    std::string bytes(b64.size(), '\0');
    // EVP_DecodeBlock writes three bytes for each four characters and counts padding as data, so
    // the loop below takes one off per '='. "YWJjZA==" gives 6, then 4 for "abcd". On bad input it
    // returns -1, which leaves `bytes` empty, and inflating that fails.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --n;
    bytes.resize(static_cast<size_t>(std::max(n, 0)));
    auto text = inflate_raw(bytes, 1 << 20);
    // The error goes into the returned text so that a failed comparison of the XML shows it.
    return text ? *text : "(does not inflate: " + text.error() + ")";
  }
};

// The fixture's set-up registers the key for "Example" first; without it the platform could not
// sign these requests.
class SamlRequests : public test::SamlPlatformTest {};

TEST_F(SamlRequests, AuthnRequestIsSignedOverTheQueryItTravelsIn) {
  // The configured query is dropped from the address but stays in the XML's Destination, which
  // repeats the configured address in full, with '&' escaped.
  auto url = build_authn_redirect(config("https://idp.example.com/sso?old=1&x=2#frag"), "/tovek/?a=b&c d+e", STAMP);
  ASSERT_TRUE(url) << url.error().text();
  const Redirect r(*url);
  EXPECT_EQ(r.base, "https://idp.example.com/sso") << "the configured query is replaced";
  EXPECT_EQ(r.fragment, "#frag");
  // The order is part of what is checked: the signature covers the pairs in this sequence, and
  // Signature comes last because it cannot cover itself.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"SAMLRequest", "RelayState", "SigAlg", "Signature"}));
  // A space turns into '+', so a literal '+' has to become %2B or it would be read back as a
  // space.
  EXPECT_EQ(r.raw[1].second, "%2Ftovek%2F%3Fa%3Db%26c+d%2Be");
  EXPECT_EQ(r.raw[2].second, "http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%23rsa-sha256");
  EXPECT_EQ(r.raw[0].second.find_first_of("+/="), std::string::npos) << "base64 '+', '/' and '=' are escaped";
  EXPECT_TRUE(test::signed_by_sp(r.signed_part, r.value("Signature")));
  EXPECT_EQ(r.xml(),
            "<samlp:AuthnRequest AssertionConsumerServiceURL=\"https://web.example.com/names.jdb?SAMLLogin\" "
            "Destination=\"https://idp.example.com/sso?old=1&amp;x=2#frag\" ID=\"_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\" "
            "IssueInstant=\"2024-05-06T07:08:09Z\" ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
            "Version=\"2.0\" xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"><saml:Issuer "
            "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://web.example.com</saml:Issuer>"
            "</samlp:AuthnRequest>");
}

// An absent relay state leaves the pair out, while an empty one is still sent, as "RelayState="
// with no value, and is then part of the signed text.
TEST_F(SamlRequests, RelayStateOnlyWhenTheQueryHadOne) {
  const Redirect none(*build_authn_redirect(config("https://idp.example.com/sso"), std::nullopt, STAMP));
  EXPECT_EQ(none.names(), (std::vector<std::string>{"SAMLRequest", "SigAlg", "Signature"}));
  EXPECT_TRUE(test::signed_by_sp(none.signed_part, none.value("Signature")));
  const Redirect empty(*build_authn_redirect(config("https://idp.example.com/sso"), "", STAMP));
  EXPECT_EQ(empty.names(), (std::vector<std::string>{"SAMLRequest", "RelayState", "SigAlg", "Signature"}));
  EXPECT_EQ(empty.value("RelayState"), "");
}

TEST_F(SamlRequests, InsertedValuesAreXmlEscaped) {
  SamlConfig c = config("https://idp.example.com/sso");
  // The provider id lands in two places, an attribute value and the Issuer's text, and both must
  // be escaped.
  c.provider_id = "https://web.example.com/a&b<\"c\">";
  const std::string xml = authn_request_xml(c, STAMP);
  EXPECT_NE(xml.find("AssertionConsumerServiceURL=\"https://web.example.com/a&amp;b&lt;&quot;c&quot;&gt;/names.jdb"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(">https://web.example.com/a&amp;b&lt;&quot;c&quot;&gt;</saml:Issuer>"), std::string::npos) << xml;
  // With no provider id the consumer address is the bare path; building it must not fail.
  c.provider_id.clear();
  EXPECT_NE(authn_request_xml(c, STAMP).find("AssertionConsumerServiceURL=\"/names.jdb?SAMLLogin\""),
            std::string::npos);
}

TEST_F(SamlRequests, LogoutRequestGoesToTheLogoutAddress) {
  const std::string expected_head =
      "<samlp:LogoutRequest AssertionConsumerServiceURL=\"https://web.example.com/names.jdb?SAMLLogout\" "
      "Destination=\"";
  // Ends after the Issuer because what follows depends on the NameID: either that element or the
  // closing tag at once.
  const std::string expected_tail =
      "\" ID=\"_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\" IssueInstant=\"2024-05-06T07:08:09Z\" "
      "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Version=\"2.0\" "
      "xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"><saml:Issuer "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://web.example.com</saml:Issuer>";

  // The second argument is the name to log out, not a relay state, so the query has three pairs
  // and the name appears only in the XML.
  auto with_slo = build_logout_redirect(config("https://idp.example.com/sso", "https://idp.example.com/slo?q=1"),
                                        std::string("a<b&\"c"), STAMP);
  ASSERT_TRUE(with_slo) << with_slo.error().text();
  const Redirect r(*with_slo);
  EXPECT_EQ(r.base, "https://idp.example.com/slo");
  EXPECT_EQ(r.names(), (std::vector<std::string>{"SAMLRequest", "SigAlg", "Signature"}));
  EXPECT_TRUE(test::signed_by_sp(r.signed_part, r.value("Signature")));
  EXPECT_EQ(r.xml(), expected_head + "https://idp.example.com/slo?q=1" + expected_tail +
                         "<saml:NameID xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" "
                         "Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified\">a&lt;b&amp;&quot;c"
                         "</saml:NameID></samlp:LogoutRequest>");

  // With no logout address, the login address serves as both the target and the Destination.
  const Redirect no_slo(*build_logout_redirect(config("https://idp.example.com/sso"), std::nullopt, STAMP));
  EXPECT_EQ(no_slo.base, "https://idp.example.com/sso");
  EXPECT_EQ(no_slo.xml(), expected_head + "https://idp.example.com/sso" + expected_tail + "</samlp:LogoutRequest>")
      << "without a NameID the request names nobody";
}

TEST_F(SamlRequests, SigningFailuresAreErrors) {
  {
    // The platform's own status must reach the caller unchanged as fullcode. The block ends this
    // object's life before the checks that follow.
    test::Fault refuse("SECBindSignAuthnRequestData", "0x0606");
    auto url = build_authn_redirect(config("https://idp.example.com/sso"), std::nullopt, STAMP);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().fullcode, 0x0606);
  }
  SamlConfig unknown = config("https://idp.example.com/sso");
  unknown.company_name = "Nobody";
  EXPECT_FALSE(build_logout_redirect(unknown, std::nullopt, STAMP)) << "no key signs for that name";
  // The platform takes a 16-bit length: a longer text is refused before it is asked.
  auto long_text = sign_authn_request(std::string(70000, 'a'), test::SAML_SIGNER);
  ASSERT_FALSE(long_text);
  // 70000 is above 65535, the largest 16-bit length. Code 0 tells this refusal apart from one with
  // a platform status.
  EXPECT_EQ(long_text.error().code, 0);
}

TEST(SamlStamp, IdsDrawTheTopSixBitsAndSkipValuesPastTheAlphabet) {
  // Each draw is shifted down to its top six bits, an index into 62 characters. 63 and 62 lie past
  // the end and are skipped, not wrapped, which would favour some characters. 0, 1, 26 and 61 give
  // 'A', 'B', 'a' and '9'; the low bits set beside 26 change nothing.
  std::vector<uint32_t> draws = {0xFFFFFFFFu, 62u << 26, 0u, 1u << 26, (26u << 26) | 0x3FFFFFF, 61u << 26};
  size_t next = 0;
  // Once the list is used up each draw is 0, which fills the remaining 28 places with 'A'.
  auto s = new_stamp(std::chrono::system_clock::from_time_t(1714979289),
                     [&] { return next < draws.size() ? draws[next++] : 0u; });
  EXPECT_EQ(s.id, "_ABa9" + std::string(28, 'A'));
  EXPECT_EQ(s.instant, "2024-05-06T07:08:09Z");

  // The default source of draws must give well-formed IDs without a repeat.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_stamp().id;
    ASSERT_EQ(id.size(), 33u);
    ASSERT_EQ(id[0], '_');
    ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1),
              std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SamlLogPieces, CutsEveryHundredCharacters) {
  using Pieces = std::vector<std::string>;
  // An empty text gives no piece at all, not one empty piece.
  EXPECT_EQ(log_pieces(""), Pieces{});
  const std::string a(250, 'a');
  EXPECT_EQ(log_pieces(a), (Pieces{std::string(100, 'a'), std::string(100, 'a'), std::string(50, 'a')}));
  std::string e;
  // "é" takes two bytes in UTF-8, so 150 of them are 300 bytes. Cutting by bytes would give three
  // pieces instead of two.
  for (int i = 0; i < 150; ++i) e += "é";
  std::string first, second;
  for (int i = 0; i < 100; ++i) first += "é";
  for (int i = 0; i < 50; ++i) second += "é";
  EXPECT_EQ(log_pieces(e), (Pieces{first, second})) << "pieces count characters, not bytes";
}

}  // namespace
}  // namespace tovek::japi::saml
