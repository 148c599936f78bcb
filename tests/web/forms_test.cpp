// Form bodies and their statuses, url-encoded decoding, and multipart text fields.
#include <gtest/gtest.h>

#include "web/forms.hpp"

namespace tovek::web {
namespace {

// Each value ends with a line break that belongs to the delimiter after it, so "a b" is read back
// without one. Names and values go in unescaped and must hold neither a quote in the name nor the
// delimiter.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& b = "XyZ") {
  std::string out = "preamble\r\n";
  for (const auto& [name, value] : parts)
    out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return out + "--" + b + "--\r\n";
}

TEST(WebForms, BodiesAndTheirStatuses) {
  const std::string url = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // The defaults, tried at their edges: 32 KiB of url-encoded body passes and one byte more is
  // 413, and likewise 64 KiB for one multipart field. The multipart body of 2 MiB and one byte has
  // no delimiter either, yet gives 413 and not 400, so size is judged before form.
  FormLimits limits;
  struct Case {
    std::optional<std::string> type;
    std::string body;
    bool truncated;
    int status;  // 0: success
    bool forward;
  };
  const Case cases[] = {
      {url, "URL=%2Ftovek&USERID=a+b", false, 0, false},
      {url + "; charset=UTF-8", "a=1", false, 0, false},
      {"Application/X-WWW-Form-Urlencoded", "a=1", false, 0, false},
      {mp, multipart({{"USERID", "a b"}}), false, 0, false},
      {std::nullopt, "a=1", false, 415, true},
      {"application/json", "{}", false, 415, true},
      {url, std::string(32 * 1024 + 1, 'a'), false, 413, false},
      {url, std::string(32 * 1024, 'a'), false, 0, false},
      {url, "a=1", true, 413, false},
      {mp, multipart({{"big", std::string(64 * 1024 + 1, 'x')}}), false, 413, false},
      {mp, multipart({{"ok", std::string(64 * 1024, 'x')}}), false, 0, false},
      {mp, std::string(2 * 1024 * 1024 + 1, 'x'), false, 413, false},
      {url, "a=%ZZ", false, 422, false},
      {url, "a=%FF", false, 422, false},
      {"multipart/form-data", multipart({{"a", "1"}}), false, 400, false},  // no boundary
      {mp, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated", false, 400, false},
      {mp, "no delimiter at all", false, 400, false},
  };
  for (const auto& c : cases) {
    auto r = parse_form_body(c.type, c.body, c.truncated, limits);
    // Only the start of the body goes into the label, since some bodies here are megabytes long.
    std::string what = c.type.value_or("<none>") + " " + c.body.substr(0, 40);
    if (c.status == 0) {
      EXPECT_TRUE(r.is_success()) << what << " -> " << r.status().code;
    } else {
      EXPECT_EQ(r.status().code, c.status) << what;
      // Only a type that is no form forwards, which leaves the request to another route. The other
      // refusals are errors and end it.
      EXPECT_EQ(r.is_forward(), c.forward) << what;
    }
  }
}

TEST(WebForms, FieldsAreDecodedInOrderFirstWins) {
  // The empty piece between the two ampersands makes no field: otherwise the empty name would
  // first give "" and not "v". A piece without an equals sign is a field with an empty value,
  // which differs from the absent _method.
  auto f = parse_urlencoded("a=1&&b&c=x%20y+z&a=2&_method=PUT&=v");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first("a"), "1");
  EXPECT_EQ(f->count("a"), 2u);
  EXPECT_EQ(f->first("b"), "");
  EXPECT_EQ(f->first("c"), "x y z");
  EXPECT_FALSE(f->first("_method"));
  EXPECT_EQ(f->first(""), "v");
  EXPECT_EQ(f->first_icase("A"), "1");

  // The boundary is quoted because it holds a space. The body also has a header name in lower
  // case, a further header in a part, and a closing delimiter with no line break after it.
  auto m = parse_form_body("multipart/form-data; boundary=\"q b\"",
                           "--q b\r\ncontent-disposition: form-data; name=\"URL\"\r\nContent-Type: text/plain\r\n\r\n"
                           "/x\r\n--q b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
                           "file data\r\n--q b\r\nContent-Disposition: form-data; name=\"USERID\"\r\n\r\nline1\r\nline2"
                           "\r\n--q b--",
                           false, FormLimits{});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first("URL"), "/x");
  // A line break inside a value is part of it; only the one before the delimiter is taken off.
  EXPECT_EQ(m->first("USERID"), "line1\r\nline2");
  EXPECT_FALSE(m->first("file"));  // file parts are not text fields
  EXPECT_EQ(media_type(" Text/HTML ; charset=x"), "text/html");
  // The semicolon inside the quotes does not end the parameter.
  EXPECT_EQ(media_type_param("multipart/form-data; charset=x; boundary=\"a;b\"", "boundary"), "a;b");
}

}  // namespace
}  // namespace tovek::web
