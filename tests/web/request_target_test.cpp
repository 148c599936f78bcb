// The request-target forms the listener takes, and what each routes on.
#include "web/detail/request_target.hpp"

#include <gtest/gtest.h>

#include "web/uri.hpp"
#include "web/url.hpp"

namespace tovek::web {
namespace {

TEST(WebRequestTarget, FormsTakenAndWhatTheyRouteOn) {
  struct Case {
    Method method;
    const char* target;
    std::optional<TargetForm> form;  // none: refused
    const char* authority;
    const char* origin;  // what it routes on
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
    EXPECT_EQ(t->form == TargetForm::Absolute ? t->origin : std::string(c.target), c.origin) << c.target;
  }
}

// Absolute URLs as the callers that take one apart read them: the host a name wherever RFC 3986
// reads one, and the path from the first '/', '?' or '#' after the authority.
TEST(WebRequestTarget, AbsoluteUrlsTakenApart) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"http://h.example/x?y", true, "h.example", "", "/x"},
      {"HTTPS://H.example:8443", true, "H.example", "8443", ""},
      {"http://u:p@h.example:/x", true, "h.example", "", "/x"},
      {"http://[::1]:9080/x", true, "[::1]", "9080", "/x"},
      {"http://127.0.0.1:80/x", true, "127.0.0.1", "80", "/x"},
      {"http://127.0.0.1.evil.com/x", true, "127.0.0.1.evil.com", "", "/x"},
      {"http://127.0.0.1.evil.com:8080/x", true, "127.0.0.1.evil.com", "8080", "/x"},
      {"http://u@10.0.0.1.x!%41?q", true, "10.0.0.1.x!%41", "", ""},
      {"http://1.2.3.4.:9/", true, "1.2.3.4.", "9", "/"},
      {"http://1.2.3.4%35/", true, "1.2.3.4%35", "", "/"},  // a name, though it decodes to an address
      {"mailto:a@h.example", true, "", "", "a@h.example"},
      // An authority that RFC 3986 refuses, however much of it a looser reading would take.
      {"http://1.2.3.4:5:6/x", false, "", "", ""},
      {"http://h.example:5:6/x", false, "", "", ""},
      {"http://h.example:80x/", false, "", "", ""},
      {"http://10.0.0.1.x%4/", false, "", "", ""},
      {"http://10.0.0.1.a:b/", false, "", "", ""},
      {"http://[::1]x/", false, "", "", ""},
      {"http://h.example/x#f", false, "", "", ""},  // a fragment: no absolute URI
      {"/x", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto url = parse_absolute_uri(c.text);
    ASSERT_EQ(url.has_value(), c.valid) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->buffer(), c.text);
    EXPECT_EQ(url->encoded_host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->encoded_path(), c.path) << c.text;
    EXPECT_TRUE(parse_uri(c.text)) << c.text;
  }
  // A fragment is part of a URI.
  auto with_fragment = parse_uri("http://10.0.0.1.nip.io/x#f");
  ASSERT_TRUE(with_fragment);
  EXPECT_EQ(with_fragment->encoded_host(), "10.0.0.1.nip.io");
  EXPECT_EQ(with_fragment->encoded_fragment(), "f");
  EXPECT_FALSE(parse_uri("http://h.example:5:6/x#f"));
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
