// The run-time entry points: in libjurixlib.so, with the shapes of the header's typedefs, and
// absent from the variant without them.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "jurixlib.h"

namespace {

struct Library {
  explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  void* handle;
};

TEST(EntryPoints, AnswerNotConfiguredUntilOidcArrives) {
  Library lib(JURIXLIB_PATH);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto add = reinterpret_cast<JURIX_SEC_ADD_OIDC_PROVIDER>(dlsym(lib.handle, "SECAddOIDCProvider"));
  auto validate =
      reinterpret_cast<JURIX_OIDC_VALIDATE_LOGOUT_TOKEN>(dlsym(lib.handle, "OIDCValidateLogoutToken"));
  ASSERT_NE(add, nullptr);
  ASSERT_NE(validate, nullptr);
  EXPECT_EQ(add(nullptr, nullptr, "https://idp", "client", "secret", "", 0, 0, nullptr, nullptr),
            JERR_OIDC_NOT_CONFIGURED);
  int32_t token_status = 7;
  char subject[2049] = {}, session[257] = {};
  EXPECT_EQ(validate("token", "https://idp", "client", &token_status, subject, sizeof subject,
                     session, sizeof session),
            JERR_OIDC_NOT_CONFIGURED);
  EXPECT_EQ(token_status, 0);
  EXPECT_EQ(validate("token", "https://idp", "client", nullptr, subject, sizeof subject, session,
                     sizeof session),
            JERR_OIDC_NOT_CONFIGURED);
}

TEST(EntryPoints, AbsentFromTheVariantWithoutThem) {
  Library lib(JURIXLIB_NOENTRY_PATH);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib.handle, "JurixInit"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "SECAddOIDCProvider"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "OIDCValidateLogoutToken"), nullptr);
}

}  // namespace
