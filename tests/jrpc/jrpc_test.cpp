// The control message and the relay's address rule.
#include <gtest/gtest.h>

#include "jrpc/control.hpp"
#include "jrpc/relay.hpp"

namespace tovek::jrpc {
namespace {

// Keys other than "command" are skipped whatever they hold, so the nested "command" keys inside
// "id" count neither as the field nor as a duplicate. Skipped values must still be readable:
// -1e999 under "id" fails the whole message with "number overflow". An array of exactly one string
// is read as the record too. Escapes are decoded, while the letter case is kept, so "PAUSE" stays
// "PAUSE".
TEST(ControlMessage, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> command;  // none: an error whose text holds `error_part`
    std::string error_part = "";
  } cases[] = {
      {R"({"command":"pause"})", "pause"},
      {" {\n \"command\" : \"resume\" } \n", "resume"},
      {R"({"command":"pause","id":7})", "pause"},
      {R"({"id":{"command":1,"x":[1,{"command":2}]},"command":"PAUSE"})", "PAUSE"},
      {R"(["resume"])", "resume"},
      {R"({"command":"\u0070ause"})", "pause"},
      {R"({"cmd":"pause"})", std::nullopt, "missing field \"command\""},
      {R"({})", std::nullopt, "missing field"},
      {R"({"command":"pause","command":"resume"})", std::nullopt, "duplicate field \"command\""},
      {R"({"command":5})", std::nullopt, "expected a string"},
      {R"({"command":null})", std::nullopt, "expected a string"},
      {R"({"command":["pause"]})", std::nullopt, "expected a string"},
      {R"([])", std::nullopt, "struct JrpcTextMessage with 1 element"},
      {R"(["pause","resume"])", std::nullopt, "struct JrpcTextMessage with 1 element"},
      {R"([5])", std::nullopt, "expected a string"},
      {R"("pause")", std::nullopt, "expected struct JrpcTextMessage"},
      {"42", std::nullopt, "expected struct JrpcTextMessage"},
      {R"({"command":"pause"} x)", std::nullopt, "line 1, column"},
      {R"({"command":"pause"}{})", std::nullopt, "line 1, column"},
      {"", std::nullopt, "line 1, column"},
      {"pause", std::nullopt, "line 1, column"},
      {"{\"command\":\"pause\"", std::nullopt, "line 1, column"},
      {"[4e444444]", std::nullopt, "number overflow"},
      {R"({"id":-1e999,"command":"pause"})", std::nullopt, "number overflow"},
  };
  for (const auto& c : cases) {
    auto m = JrpcTextMessage::parse(c.text);
    if (c.command) {
      // ASSERT, because the next line dereferences m. The streamed m.error() is evaluated only
      // when the check fails, that is, when there is an error to read.
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->command, *c.command) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text << " read as " << m->command;
      // Matches a fragment only, so the wording around it may change; the position that each error
      // must also carry is checked separately below.
      EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << ": " << m.error();
      EXPECT_NE(m.error().find("line "), std::string::npos) << c.text << ": " << m.error();
    }
  }
  // The record's own errors say where, as the reader's do.
  EXPECT_EQ(JrpcTextMessage::parse("{\n\"cmd\": 1\n}").error(), "missing field \"command\" at line 3, column 1");
}

// server_address() adds ":1352" only to a text without a ':', which is why "fe80::1" comes back
// unchanged and split_address() has to supply the default port for it.
TEST(RelayAddress, PortRuleAndSplit) {
  EXPECT_EQ(server_address("mailhost"), "mailhost:1352");
  EXPECT_EQ(server_address("mailhost:1400"), "mailhost:1400");
  EXPECT_EQ(server_address("fe80::1"), "fe80::1");

  struct Case {
    std::string address;
    // None means the split must fail. Ports run from 0 to 65535, so 65536 is refused, as are an
    // empty, signed or named port. Brackets are taken off the host, and after ']' only the end or
    // a ':' with a port may follow.
    std::optional<std::pair<std::string, std::uint16_t>> split;
  } cases[] = {
      {"mailhost:1352", {{"mailhost", 1352}}},
      {"127.0.0.1:0", {{"127.0.0.1", 0}}},
      {"[fe80::1]:1400", {{"fe80::1", 1400}}},
      {"[::1]", {{"::1", 1352}}},
      {"fe80::1", {{"fe80::1", 1352}}},  // a bare IPv6 literal has no port
      {"mailhost", {{"mailhost", 1352}}},
      {"mailhost:http", std::nullopt},
      {"mailhost:65536", std::nullopt},
      {"mailhost:", std::nullopt},
      {"mailhost:-1", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]1352", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = split_address(c.address);
    // Stops on a mismatch, so that inside the branch below c.split is known to hold a value as
    // well.
    ASSERT_EQ(s.has_value(), c.split.has_value()) << c.address;
    if (s) {
      EXPECT_EQ(s->host, c.split->first) << c.address;
      EXPECT_EQ(s->port, c.split->second) << c.address;
    }
  }
  // The relay connects where the host text itself names and logs server_address(): a text without
  // a ':' names the same host and port as the logged one.
  for (std::string host : {"mailhost", "", "[mailhost]", "[mailhost", "[mailhost]x", "mail]host"}) {
    auto direct = split_address(host);
    auto logged = split_address(server_address(host));
    // Only agreement is required: a host that fails both ways passes. For "mailhost" both sides
    // give mailhost and 1352, the logged one by way of "mailhost:1352".
    ASSERT_EQ(direct.has_value(), logged.has_value()) << host;
    if (direct) {
      EXPECT_EQ(std::pair(direct->host, direct->port), std::pair(logged->host, logged->port)) << host;
    }
  }
}

}  // namespace
}  // namespace tovek::jrpc
