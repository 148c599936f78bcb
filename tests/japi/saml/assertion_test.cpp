// The platform's validation as the login calls it: in a context of its own, ended before the
// answer, with the platform's refusal as the error.
#include "japi/saml/assertion.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "japi/saml/saml_fixture.hpp"
#include "support/log_capture.hpp"

namespace tovek::japi::saml {
namespace {

class SamlAssertion : public test::SamlPlatformTest {};

TEST_F(SamlAssertion, ARefusedResponseEndsItsContextAndCarriesThePlatformStatus) {
  // The capture must exist before the call, since the context's log lines are written during it.
  test::LogCapture log;
  auto a = validate_saml_assertion(test::SAML_HOST, "<not-a-response/>");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "Failed to validate saml assertion.");
  EXPECT_NE(a.error().fullcode, 0);

  std::vector<std::string> context_lines;
  for (const std::string& l : log.lines())
    if (l.find("tovek::japi::saml::idp_context") != std::string::npos) context_lines.push_back(l);
  // Exactly two lines prove one context made and ended, and guard the indexing below.
  ASSERT_EQ(context_lines.size(), 2u);
  std::smatch created, dropped;
  // The match results point into the strings of context_lines, so that vector must stay unchanged
  // until the ids are compared.
  ASSERT_TRUE(std::regex_match(context_lines[0], created, std::regex(".*: Created IdP context (\\d+)\\.")));
  ASSERT_TRUE(std::regex_match(context_lines[1], dropped, std::regex(".*: Dropping IdpContext (\\d+)\\.")));
  EXPECT_EQ(created[1], dropped[1]) << "the same context, ended before the answer";
}

TEST_F(SamlAssertion, AContextThePlatformRefusesIsTheError) {
  // With the context refused, the injected status 0x0104 must come back as fullcode.
  test::Fault refuse("jurix_idp_context", "0x0104");
  auto a = validate_saml_assertion(test::SAML_HOST, "<x/>");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().fullcode, 0x0104);
  // The "Failed to validate" message belongs to a refused response only and is not added here.
  EXPECT_FALSE(a.error().message) << "the context's error, unchanged";
}

TEST_F(SamlAssertion, HostsWithoutAnIdentityProviderValidateNothing) {
  auto a = validate_saml_assertion("nobody.example.com", "<x/>");
  ASSERT_FALSE(a);
  // No fault is injected here, so this status results from the host name alone.
  EXPECT_EQ(a.error().fullcode, 0x0601);
}

}  // namespace
}  // namespace tovek::japi::saml
