// The request-target forms the listener takes, and what each routes on.
#include "web/detail/request_target.hpp"

#include <gtest/gtest.h>

#include "web/uri.hpp"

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
      {Method::Get, "http://10.0.0.1.nip.io:9080/x?y", TargetForm::Absolute, "10.0.0.1.nip.io:9080", "/x?y"},
      {Method::Options, "*", TargetForm::Asterisk, "", "*"},
      // Refused: no path, no host, another scheme, user information, a fragment, CONNECT's form.
      {Method::Get, "*", std::nullopt, "", ""},
      {Method::Get, "@evil.example/x", std::nullopt, "", ""},
      {Method::Get, "evil.example/x", std::nullopt, "", ""},
      {Method::Get, "http:/x", std::nullopt, "", ""},
      {Method::Get, "http:///x", std::nullopt, "", ""},
      {Method::Get, "http://u:p@h.example/x", std::nullopt, "", ""},
      {Method::Get, "http://h.example:99999/x", std::nullopt, "", ""},
      {Method::Get, "http://10.0.0.1.nip.io:99999/x", std::nullopt, "", ""},
      {Method::Get, "http://10.0.0.1.nip.io/x#f", std::nullopt, "", ""},
      {Method::Get, "http://1.2.3.4:5:6/x", std::nullopt, "", ""},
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

// Host field values: the plain name-and-port form most requests send, and the rest, which the
// URL grammar decides.
TEST(WebRequestTarget, HostFieldValues) {
  struct Case {
    const char* value;
    bool valid;
    const char* name;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"example.com", true, "example.com", std::nullopt},
      {"Example.COM:8443", true, "Example.COM", 8443},
      {"127.0.0.1:18443", true, "127.0.0.1", 18443},
      {" \th.example:80 ", true, "h.example", 80},
      {"a-b_c~d.e", true, "a-b_c~d.e", std::nullopt},
      {"h:0", true, "h", 0},
      {"h:00080", true, "h", 80},
      {"h:65535", true, "h", 65535},
      {"[::1]:443", true, "[::1]", 443},
      {"[::1]", true, "[::1]", std::nullopt},
      {"h%41.example", true, "h%41.example", std::nullopt},
      {"h!$&'()*+,;=", true, "h!$&'()*+,;=", std::nullopt},
      // A name that begins with an IPv4 address is a reg-name, however it is spelled.
      {"10.0.0.1.nip.io:8443", true, "10.0.0.1.nip.io", 8443},
      {"10.0.0.1.x!%41", true, "10.0.0.1.x!%41", std::nullopt},
      {"1.2.3.4:5:6", false, "", std::nullopt},
      {"1.2.3.4.x%4", false, "", std::nullopt},
      {"h:65536", false, "", std::nullopt},
      {"h:99999999999999999999", false, "", std::nullopt},
      {"h:", false, "", std::nullopt},
      {":80", false, "", std::nullopt},
      {"", false, "", std::nullopt},
      {"   ", false, "", std::nullopt},
      {"user@h", false, "", std::nullopt},
      {"h:80x", false, "", std::nullopt},
      {"h:-1", false, "", std::nullopt},
      {"h/x", false, "", std::nullopt},
      {"h x", false, "", std::nullopt},
      {"h:8:8", false, "", std::nullopt},
      {"h%zz", false, "", std::nullopt},
      {"[::1", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto host = parse_host(c.value);
    ASSERT_EQ(host.has_value(), c.valid) << c.value;
    if (!host) continue;
    EXPECT_EQ(host->name, c.name) << c.value;
    EXPECT_EQ(host->port, c.port) << c.value;
  }
}

}  // namespace
}  // namespace tovek::web
