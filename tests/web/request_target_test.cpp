// The request-target forms the listener takes, and what each routes on.
#include "web/detail/request_target.hpp"

#include <gtest/gtest.h>

namespace tovek::web {
namespace {

TEST(WebRequestTarget, FormsTakenAndWhatTheyRouteOn) {
  struct Case {
    Method method;
    const char* target;
    std::optional<TargetForm> form;  // none: refused
    const char* authority;
    const char* origin;
  };
  const Case cases[] = {
      {Method::Get, "/", TargetForm::Origin, "", "/"},
      {Method::Get, "/a%20b/c?x=%2F&&y", TargetForm::Origin, "", "/a%20b/c?x=%2F&&y"},
      {Method::Post, "//double/slash", TargetForm::Origin, "", "//double/slash"},
      {Method::Get, "/?q={raw}|", TargetForm::Origin, "", "/?q={raw}|"},  // what browsers send unescaped
      {Method::Get, "http://h.example/x?y=1", TargetForm::Absolute, "h.example", "/x?y=1"},
      {Method::Get, "HTTPS://h.example:8443", TargetForm::Absolute, "h.example:8443", "/"},
      {Method::Get, "http://h.example?y", TargetForm::Absolute, "h.example", "/?y"},
      {Method::Get, "http://[::1]:9080/x", TargetForm::Absolute, "[::1]:9080", "/x"},
      {Method::Options, "*", TargetForm::Asterisk, "", "*"},
      // Refused: no path, no host, another scheme, user information, a fragment, CONNECT's form.
      {Method::Get, "*", std::nullopt, "", ""},
      {Method::Get, "@evil.example/x", std::nullopt, "", ""},
      {Method::Get, "evil.example/x", std::nullopt, "", ""},
      {Method::Get, "http:/x", std::nullopt, "", ""},
      {Method::Get, "http:///x", std::nullopt, "", ""},
      {Method::Get, "http://u:p@h.example/x", std::nullopt, "", ""},
      {Method::Get, "http://h.example:99999/x", std::nullopt, "", ""},
      {Method::Get, "http://h.example/x#f", std::nullopt, "", ""},
      {Method::Get, "javascript:alert(1)", std::nullopt, "", ""},
      {Method::Get, "ftp://h.example/x", std::nullopt, "", ""},
      {Method::Get, "/x#f", std::nullopt, "", ""},
      {Method::Connect, "h.example:443", std::nullopt, "", ""},
      {Method::Get, "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_request_target(c.method, c.target);
    ASSERT_EQ(t.has_value(), c.form.has_value()) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->form, *c.form) << c.target;
    EXPECT_EQ(t->authority, c.authority) << c.target;
    EXPECT_EQ(t->origin, c.origin) << c.target;
  }
}

}  // namespace
}  // namespace tovek::web
