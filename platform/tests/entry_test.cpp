// The run-time entry points are absent from the library variant without them (their work is tested
// in oidc_logout_token_test.cpp).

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

TEST(EntryPoints, AbsentFromTheVariantWithoutThem) {
  Library lib(JURIXLIB_NOENTRY_PATH);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib.handle, "JurixInit"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "SECAddOIDCProvider"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "OIDCValidateLogoutToken"), nullptr);
}

}  // namespace
