/*
 * Checks how a request's facts become one access log line: which address stands as the client, the
 * order of the fields, and the escaping that keeps a referer inside its own field. The first three
 * tests call the formatting functions directly. The last one swaps in its own subscriber, sends a
 * response through AccessLogger and collects what the console layer writes, then puts the previous
 * subscriber back.
 */
#include "log/access.hpp"

#include <gtest/gtest.h>

#include "log/subscriber.hpp"

namespace tovek::log::access {
namespace {

// The whole real_ip text must be one address; trailing text, a list, a leading zero or an embedded
// NUL makes the peer count instead. The NUL case gives its length, 10, since a plain literal would
// end at the NUL and look valid.
TEST(AccessLog, ClientIsAValidRealIpElseThePeerElseADash) {
  using O = std::optional<std::string_view>;
  const struct {
    O real_ip, peer;
    std::string_view client;
  } cases[] = {
      {"10.1.2.3", "127.0.0.1", "10.1.2.3"},
      {"2001:DB8:0:0::1", "127.0.0.1", "2001:db8::1"},  // canonical form
      {"::ffff:10.1.2.3", std::nullopt, "::ffff:10.1.2.3"},
      {"garbage", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3 client=forged", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3, 10.9.9.9", "::1", "::1"},  // a list is no address
      {"010.1.2.3", "127.0.0.1", "127.0.0.1"},
      {"", "127.0.0.1", "127.0.0.1"},
      {std::string_view("10.1.2.3\0x", 10), "127.0.0.1", "127.0.0.1"},
      {std::nullopt, "::1", "::1"},
      {"garbage", std::nullopt, "-"},
      {std::nullopt, std::nullopt, "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_address(c.real_ip, c.peer), c.client) << c.real_ip.value_or("(none)");
}

TEST(AccessLog, MessageListsTheFieldsInOrder) {
  // Status and referer are left unset here, which gives "response=200" and "referer=-".
  RequestFacts f;
  f.peer = "127.0.0.1";
  f.method = "GET";
  f.path = "/tovek/";
  f.query = "a=1&b";
  EXPECT_EQ(access_message(f), "client=127.0.0.1 method=GET referer=- response=200 uri=/tovek/?a=1&b");

  // The peer set above is still there, so this also shows real_ip taking precedence.
  f.real_ip = "10.0.0.7";
  f.method = "POST";
  f.referer = "https://web.example.com/login?x=%41";
  f.status = 404;
  f.path = "/nowhere/notfound";
  f.query = std::nullopt;
  EXPECT_EQ(access_message(f),
            "client=10.0.0.7 method=POST referer=https://web.example.com/login?x=%41 response=404 "
            "uri=/nowhere/notfound");

  f.query = "";  // a bare '?' is kept
  EXPECT_EQ(access_message(f).substr(access_message(f).find(" uri=")), " uri=/nowhere/notfound?");
}

TEST(AccessLog, RefererCannotForgeFieldsOrLines) {
  RequestFacts f;
  f.method = "GET";
  f.path = "/";
  // A space would start a new field and CR LF a new line, so both are percent-encoded, as are DEL
  // and each non-ASCII byte. '=' and '/' stay as they are.
  f.referer = "x response=200 uri=/admin\r\nfake line\x7f\xc3\xa9";
  EXPECT_EQ(access_message(f),
            "client=- method=GET referer=x%20response=200%20uri=/admin%0D%0Afake%20line%7F%C3%A9 "
            "response=200 uri=/");
}

TEST(AccessLog, HookEmitsOneInfoEventUnderTheAccessTargetWhenEnabled) {
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<ConsoleLayer>(
      *Filter::parse("tovek::log::access=info"),
      ConsoleWriter("Tovek", [&](std::string_view, std::string l) { lines.push_back(std::move(l)); })));
  Subscriber sub(std::move(layers));
  // sub and lines are locals, so the previous subscriber must be back before this test returns; an
  // ASSERT in between could leave early and skip that.
  const Subscriber* previous = exchange_subscriber_for_tests(&sub);

  RequestFacts f;
  f.method = "GET";
  f.path = "/x";
  AccessLogger(false).on_response(f);
  EXPECT_TRUE(lines.empty());
  AccessLogger(true).on_response(f);
  exchange_subscriber_for_tests(previous);

  // Comparing the whole vector checks the count as well as the text.
  EXPECT_EQ(lines, std::vector<std::string>{
                       " INFO tovek::log::access: client=- method=GET referer=- response=200 uri=/x"});
}

}  // namespace
}  // namespace tovek::log::access
