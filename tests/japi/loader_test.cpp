#include "japi/dyn/loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "japi/dyn/oidc.hpp"

namespace tovek::japi::dynamic {
namespace {

// Set when this binary runs against the platform library that lacks the two run-time entries.
bool without_entries() { return std::getenv("TOVEK_EXPECT_NO_ENTRY") != nullptr; }

TEST(Loader, FindsEntriesOnlyInLoadedLibraries) {
  auto first = loader::load_library("jurixlib");
  ASSERT_TRUE(first) << first.error().report();
  auto again = loader::load_library("jurixlib");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "a library is registered once";

  EXPECT_TRUE(loader::get_symbol("jurixlib", "JurixInit"));
  EXPECT_FALSE(loader::get_symbol("jurixlib", "NoSuchEntry"));
  EXPECT_FALSE(loader::get_symbol("jurixlib", std::string("Jurix\0Init", 10)));
  // A library this process did not load is never searched for on the library path (libz and
  // libbz2 may well be loaded, by the XML and HTTP libraries).
  EXPECT_FALSE(loader::load_library("tovek-not-a-library"));
}

TEST(RuntimeEntries, RealOrReplacement) {
  auto add = oidc::SEC_ADD_OIDC_PROVIDER();
  auto validate = oidc::OIDC_VALIDATE_LOGOUT_TOKEN();
  EXPECT_EQ(add, oidc::SEC_ADD_OIDC_PROVIDER()) << "made once";
  int32_t token_status = 7;
  char a[2049] = {}, b[257] = {};
  auto status = validate("t", "https://idp", "client", &token_status, a, sizeof a, b, sizeof b);
  if (without_entries()) {
    EXPECT_EQ(add(nullptr, nullptr, "", "", "", "", 0, 0, nullptr, nullptr), 0xffff);
    EXPECT_EQ(status, 0xffff);
    EXPECT_EQ(token_status, 0);
    EXPECT_EQ(validate("t", "u", "c", nullptr, a, sizeof a, b, sizeof b), 0xffff);
  } else {
    EXPECT_NE(status, 0xffff) << "the real entry never answers the replacement's status";
    EXPECT_NE(token_status, 1);
  }
}

}  // namespace
}  // namespace tovek::japi::dynamic
