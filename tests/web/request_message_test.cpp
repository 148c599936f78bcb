// The request the listener's parser reads answers as the message Beast's own parser fills would:
// the same start line, fields in the same order, the same lookups, keep-alive and body, for heads
// with repeated names in any case, folded and blank-padded values, unknown names and methods.
#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/detail/request_head.hpp"

namespace tovek::web {
namespace {

namespace http = boost::beast::http;

// Both sides are compared as std::string_view, whatever string view type Beast is built with. The
// result points into the message's own text, so the message has to outlive it.
std::string_view text_of(boost::beast::string_view s) { return {s.data(), s.size()}; }

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Names are taken with name_string(), which keeps the spelling that was received, so "COOKIE" and
// "cookie" stay distinct here. Beast keeps fields of one name next to each other when it iterates:
// Cookie, X-A, cookie, Host comes out as Cookie, cookie, X-A, Host.
FieldList fields_of(const http::request<http::string_body>& m) {
  FieldList out;
  for (const auto& f : m) out.emplace_back(text_of(f.name_string()), text_of(f.value()));
  return out;
}
FieldList fields_of(const RequestMessage& m) {
  FieldList out;
  m.for_each([&](const RequestMessage::Field& f) { out.emplace_back(f.name_string, f.value); });
  return out;
}

// Every lookup the server makes, by name and by the names Beast knows, on both messages.
void expect_as_beast(const http::request<http::string_body>& want, const RequestMessage& got, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.method_string(), text_of(want.method_string()));
  EXPECT_EQ(got.target(), text_of(want.target()));
  EXPECT_EQ(got.version(), want.version());
  EXPECT_EQ(got.keep_alive(), want.keep_alive());
  EXPECT_EQ(got.body, want.body());
  // The lists are compared in order, so our message has to group repeated names just as Beast
  // does.
  EXPECT_EQ(fields_of(got), fields_of(want));
  // Lookup ignores case, so these spellings deliberately differ from those in the heads; "x" has
  // to find "X". The name "nope" occurs in no head and covers the empty range.
  for (std::string_view name : {"host", "Cookie", "x-a", "X-Fold", "x", "Connection", "transfer-encoding", "nope"}) {
    std::vector<std::string_view> want_values, got_values;
    auto range = want.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) want_values.push_back(text_of(it->value()));
    got.each(name, [&](const RequestMessage::Field& f) { got_values.push_back(f.value); });
    EXPECT_EQ(got_values, want_values) << name;
    const auto* first = got.find(name);
    auto it = want.find(boost::beast::string_view(name.data(), name.size()));
    // Both results become optionals so that a missing field and a field with an empty value stay
    // apart: "X-A: " must give an empty text, a missing name must give nullopt.
    EXPECT_EQ(first ? std::optional(first->value) : std::nullopt,
              it == want.end() ? std::nullopt : std::optional(text_of(it->value())))
        << name;
  }
  for (http::field f : {http::field::host, http::field::cookie, http::field::connection,
                        http::field::transfer_encoding, http::field::content_length, http::field::expect}) {
    EXPECT_EQ(got.count(f), want.count(f)) << f;
    // For an absent field Beast's operator[] returns an empty view, so this also holds our message
    // to that answer.
    EXPECT_EQ(got[f], text_of(want[f])) << f;
    std::vector<std::string_view> want_values, got_values;
    // Walking on from find() reaches the whole group because Beast iterates over fields of the
    // same name one after another.
    for (auto it = want.find(f); it != want.end() && it->name() == f; ++it) want_values.push_back(text_of(it->value()));
    got.each(f, [&](const RequestMessage::Field& field) { got_values.push_back(field.value); });
    EXPECT_EQ(got_values, want_values) << f;
  }
}

TEST(RequestMessage, ReadsAsBeastsMessage) {
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /x?y HTTP/1.1\r\nCookie: a=1\r\nX-A: 1\r\ncookie: b=2\r\nx-a: 2\r\nHost: h\r\nCOOKIE: c\r\nX-a:3\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n  b\r\n\tc\r\nX:  \t v \t\r\nx:\r\nX-A: \r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, CLOSE\r\n\r\n",
      "FOO /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nX: 1\r\ntransfer-encoding: chunked\r\n\r\n",
      "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
      "GET http://h:1/a%20b HTTP/1.1\r\nHost: h\r\nUnknown-Field-Name: v\r\nhost: i\r\n\r\n",
  };
  for (const std::string& head : heads) {
    http::request_parser<http::string_body> beast;
    RequestParser ours;
    // Each parser has its own code, and the two are compared rather than required to be clear: a
    // head that Beast refuses must be refused here with the same error.
    boost::system::error_code beast_ec, our_ec;
    const auto beast_took = beast.put(boost::asio::buffer(head), beast_ec);
    const auto our_took = ours.put(boost::asio::buffer(head), our_ec);
    ASSERT_EQ(our_ec, beast_ec) << head;
    ASSERT_EQ(our_took, beast_took) << head;
    // A parser that is not set to eager stops at the end of the head. For the POST the first put
    // leaves "hello" untaken, and the second put hands over those five bytes from the returned
    // offset. The chunked head has nothing after it, so there the second put gets an empty buffer
    // and both codes have to agree on that too.
    if (beast.is_header_done() && !beast.is_done()) {
      beast.put(boost::asio::buffer(head.substr(beast_took)), beast_ec);
      ours.put(boost::asio::buffer(head.substr(our_took)), our_ec);
      ASSERT_EQ(our_ec, beast_ec) << head;
    }
    EXPECT_EQ(ours.is_done(), beast.is_done()) << head;
    expect_as_beast(beast.get(), ours.get(), head);
  }
}

// A request made in memory takes its fields as Beast's message takes them when inserted.
TEST(RequestMessage, InsertedFieldsAreKeptAsBeastKeepsThem) {
  // The blanks around values, the empty value and the name with a space are here because insert()
  // skips the parser; Beast's result for them is the measure.
  const FieldList given = {{"Host", " h "}, {"X-A", "\t1"}, {"cookie", "a=1 "}, {"x-a", "2"}, {"Cookie", ""}, {"Weird Name", "v"}};
  http::request<http::string_body> want;
  want.method_string("GET");
  want.target("/");
  // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1.
  want.version(11);
  RequestMessage got;
  got.start("GET", "/", 11);
  for (const auto& [n, v] : given) {
    want.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
    got.insert(n, v);
  }
  expect_as_beast(want, got, "inserted");
}

// Texts past the request's own first block go on in blocks of their own, and what was copied
// before stays where it was.
TEST(RequestMessage, LongHeadsKeepEveryText) {
  std::string head = "GET /" + std::string(3000, 't') + " HTTP/1.1\r\nHost: h\r\n";
  // Seven names share 200 fields, so each repeats 28 or 29 times. Value lengths run from 0 to 96
  // and wrap: i = 32 gives 96, i = 33 gives 99 % 97 = 2.
  for (int i = 0; i < 200; ++i) head += "X-" + std::to_string(i % 7) + ": " + std::string(i * 3 % 97, 'v') + "\r\n";
  head += "\r\n";
  http::request_parser<http::string_body> beast;
  RequestParser ours;
  // The head comes to roughly 14,000 bytes, more than Beast's default header limit of 8192, so
  // both limits have to be raised before the first put.
  beast.header_limit(1 << 16);
  ours.header_limit(1 << 16);
  boost::system::error_code ec;
  beast.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  ours.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  expect_as_beast(beast.get(), ours.get(), "long");
}

}  // namespace
}  // namespace tovek::web
