// Names, directory lookups and person matching against a directory filled with jurixadm.
#include <gtest/gtest.h>

#include "japi/lookup.hpp"
#include "japi/lookup_stream.hpp"
#include "japi/names.hpp"
#include "pelmar/caches.hpp"
#include "support/log_capture.hpp"
#include "pelmar/pelmar.hpp"
#include "pelmar/platform_fixture.hpp"
#include "rt/runtime.hpp"

namespace tovek::pelmar {
namespace {

using namespace japi::lookup;

const std::vector<std::string> ITEMS = {
    std::string("DomainType", 11),      std::string("FullName", 9),
    std::string("AltFullName", 12),     std::string("InternetAddress", 16),
    std::string("$AdminpOldWebName", 18), std::string("MailServer", 11)};
const std::string STRICT("($HIGH_SECURITY_AUTH)", 22);
const std::string USERS("$Users", 7);

class DirectoryTest : public test::PlatformTest {
 protected:
  static void SetUpTestSuite() {
    test::platform_data_dir();
    admin_once("directory persons",
               {{"person", "add", "CN=Jörg Müller/OU=Backstube/O=Bäckerei", "--mail-server", "CN=Mail1/O=Example",
                 "--short", "jmueller", "--internet", "j@example.com", "--internet", "joerg@example.com", "--alt",
                 "George Miller"},
                {"person", "add", "CN=Nomad", "--mail-server", "CN=Mail1/O=Example"},
                {"person", "add", "CN=Lynn Dap/O=Ext", "--mail-server", "CN=Mail1/O=Example", "--domain-type", "LDAP",
                 "--internet", "lynn@ext.example"},
                {"person", "add", "CN=Pat Twin/O=A", "--mail-server", "CN=Mail1/O=Example"},
                {"person", "add", "CN=Pat Twin/O=B", "--mail-server", "CN=Mail1/O=Example"}});
  }
  void SetUp() override {
    PlatformTest::SetUp();
    SERVER_DOC_CACHE().lock([](ServerDocCache& c) { c.clear(); });
  }

  static LookupMatches lookup(const std::string& name, const std::string& ns = STRICT) {
    auto handle = names_lookup(std::nullopt, 0, {ns}, {name}, ITEMS);
    EXPECT_TRUE(handle) << handle.error().text();
    auto cursor = LookupResult::create(std::move(*handle));
    EXPECT_TRUE(cursor) << cursor.error().text();
    return std::move(*cursor);
  }
  static std::vector<std::string> members(const LookupMatch& m, uint16_t item) {
    std::vector<std::string> out;
    TextItemMembers it(257, m, item);
    while (auto v = it.next()) out.push_back(*v);
    EXPECT_FALSE(it.next());  // stays ended
    return out;
  }
};

// Queries that need no directory entries of their own.
class QueriesTest : public test::PlatformTest {};

TEST_F(QueriesTest, NamesParseAndAbbreviate) {
  auto dn = japi::names::parse_dn("CN=Jörg Müller/OU=Backstube/O=Bäckerei");
  ASSERT_TRUE(dn) << dn.error().text();
  japi::names::ParsedDn moved = std::move(*dn);  // the components still point into the text
  EXPECT_EQ(japi::names::cn_to_jmbcs(moved), "Jörg Müller");
  EXPECT_EQ(japi::names::org_to_jmbcs(moved), "Bäckerei");
  auto bare = japi::names::parse_dn("CN=Nomad");
  ASSERT_TRUE(bare);
  test::LogCapture log;
  EXPECT_FALSE(japi::names::org_to_jmbcs(*bare));
  EXPECT_TRUE(log.has("TRACE tovek::japi::names: Pointer to the org is null or OLength(0) is 0!"));
  EXPECT_EQ(japi::names::abbreviate_name("CN=Jörg Müller/OU=Backstube/O=Bäckerei").value(),
            "Jörg Müller/Backstube/Bäckerei");
}

TEST_F(DirectoryTest, LookupWalksMatchesAndMembers) {
  auto cursor = lookup("Pat Twin");
  auto a = cursor.next(), b = cursor.next();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(cursor.next());
  EXPECT_EQ(a->name_index(), 0u);
  EXPECT_EQ(b->login_name(), "Pat Twin");
  EXPECT_EQ(members(*a, 1), std::vector<std::string>{"CN=Pat Twin/O=A"});
  EXPECT_EQ(members(*b, 1), std::vector<std::string>{"CN=Pat Twin/O=B"});

  // The result stays alive with a match after the cursor is gone.
  std::optional<LookupMatch> kept;
  {
    auto c = lookup("jörg müller");
    kept = c.next();
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(members(*kept, 3), (std::vector<std::string>{"j@example.com", "joerg@example.com"}));
  EXPECT_TRUE(members(*kept, 4).empty());  // an item without members ends at once
  kept.reset();

  auto unknown = lookup("Nobody Known");
  EXPECT_FALSE(unknown.next());
  // The short name is a key of "$Users" only.
  EXPECT_FALSE(lookup("jmueller").next());
  EXPECT_TRUE(lookup("jmueller", USERS).next());
}

TEST_F(DirectoryTest, CheckNamesAcceptsOnlyTheNamesOfThePerson) {
  struct Case {
    const char* lookup_name;  // what the directory is asked for
    const char* login;        // the name the match is checked against
    bool accepted;
  } cases[] = {
      {"Jörg Müller", "CN=Jörg Müller/OU=Backstube/O=Bäckerei", true},  // full name
      {"Jörg Müller", "JÖRG MÜLLER", true},                            // common name
      {"Jörg Müller", "cn=jörg müller", true},                         // common name after "cn="
      {"Jörg Müller", "Jörg Müller/Backstube/Bäckerei", true},         // abbreviated form
      {"Jörg Müller", "george miller", true},                          // alternate name
      {"Jörg Müller", "JOERG@example.com", true},                      // second internet address
      {"Jörg Müller", "Jörg", false},
      {"Jörg Müller", "", false},
      {"Lynn Dap", "whatever", true},  // a directory of type LDAP is trusted as it is
  };
  for (const auto& c : cases) {
    auto handle = names_lookup(std::nullopt, 0, {STRICT}, {c.lookup_name}, ITEMS);
    ASSERT_TRUE(handle) << c.lookup_name;
    handle->names = {c.login};  // the name the login path presents
    auto cursor = LookupResult::create(std::move(*handle));
    ASSERT_TRUE(cursor);
    auto match = cursor->next();
    ASSERT_TRUE(match) << c.lookup_name;
    EXPECT_EQ(check_names(*match), c.accepted) << c.login;
  }
  // An entry without an organisation is only worth the configuration warning when the login is
  // its whole full name; a login that matches by common name is accepted without it.
  const std::string no_org =
      "WARN tovek::pelmar: User 'CN=Nomad' has no 'O' component to the first entry in their person "
      "doc. This is a configuration error.";
  test::LogCapture log;
  auto by_cn = lookup("Nomad").next();
  ASSERT_TRUE(by_cn);
  EXPECT_TRUE(check_names(*by_cn));
  EXPECT_FALSE(log.has(no_org));
  auto by_full_name = lookup("CN=Nomad").next();
  ASSERT_TRUE(by_full_name);
  EXPECT_TRUE(check_names(*by_full_name));
  EXPECT_TRUE(log.has(no_org));
}

TEST_F(DirectoryTest, StreamYieldsAcceptedMatchesInWalkOrder) {
  auto rt = rt::Runtime::build({}, 2);
  ASSERT_TRUE(rt);
  auto run = [&](LookupMatches cursor, NameCheck check) {
    return rt::block_on(**rt, [&]() -> rt::Task<std::vector<std::string>> {
      auto stream = names_lookup_stream((*rt)->blocking(), std::move(cursor), std::move(check));
      std::vector<std::string> out;
      while (auto m = co_await stream.next()) {
        TextItemMembers full(257, *m, 1);
        out.push_back(full.next().value_or("?"));
      }
      co_return out;
    }());
  };
  EXPECT_EQ(run(lookup("Pat Twin"), [](const LookupMatch&) { return true; }),
            (std::vector<std::string>{"CN=Pat Twin/O=A", "CN=Pat Twin/O=B"}));
  EXPECT_TRUE(run(lookup("Nobody Known"), [](const LookupMatch&) { return true; }).empty());

  // A check that fails is logged and skipped; the next match is still checked.
  test::LogCapture log;
  int calls = 0;
  auto picky = [&](const LookupMatch&) -> bool {
    if (++calls == 1) throw std::runtime_error("check broke");
    return true;
  };
  EXPECT_EQ(run(lookup("Pat Twin"), picky), std::vector<std::string>{"CN=Pat Twin/O=B"});
  EXPECT_TRUE(log.has("WARN tovek::pelmar: Error checking names: check broke"));
  (*rt)->shutdown(std::chrono::seconds(5));
}

TEST_F(DirectoryTest, ServerQueries) {
  EXPECT_EQ(server_name().value(), "Server1/Example");
  EXPECT_EQ(server_name().value(), "Server1/Example");  // from the cache

  auto paths = address_book_paths();
  ASSERT_TRUE(paths) << paths.error().text();
  ASSERT_FALSE(paths->empty());
  for (const auto& p : *paths) EXPECT_FALSE(p.empty());

  // The directory made by init has a Server document for this server; whether it selects
  // "($Users)" is its HTTP_AuthView.
  admin({"server", "add", "CN=Server1/O=Example", "--address", "server1.example", "--auth-view",
         "($users)"});
  EXPECT_TRUE(find_server_doc());  // another letter case is not the view
  SERVER_DOC_CACHE().lock([](ServerDocCache& c) { c.clear(); });
  admin({"server", "add", "CN=Server1/O=Example", "--address", "server1.example", "--auth-view",
         "($Users)"});
  EXPECT_FALSE(find_server_doc());
  admin({"server", "add", "CN=Server1/O=Example", "--address", "server1.example", "--auth-view",
         "($HIGH_SECURITY_AUTH)"});
  EXPECT_FALSE(find_server_doc());  // cached until reset
  SERVER_DOC_CACHE().lock([](ServerDocCache& c) { c.clear(); });
  EXPECT_TRUE(find_server_doc());

  admin({"server", "add", "CN=Relay/O=Example", "--address", "relay.example:1353"});
  auto host = server_tcp_host_name("Relay/Example");
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_NE(host->find("relay.example"), std::string::npos);
  for (std::string bad : {"", "Relay!!names.jdb", "../names", "Relay\n"})
    EXPECT_FALSE(server_tcp_host_name(bad)) << bad;
}

TEST_F(QueriesTest, IniValuesAreCachedAbsentOnesToo) {
  // The cache lives as long as the process: start without what a repetition of this test left.
  INI_CACHE().lock([](IniCache& c) { c.clear(); });
  admin({"set", "H8_SETTING", "wert-ä"});
  EXPECT_EQ(get_ini_value("H8_SETTING").value(), "wert-ä");
  admin({"set", "H8_SETTING", "changed"});
  EXPECT_EQ(get_ini_value("H8_SETTING").value(), "wert-ä");  // from the cache
  EXPECT_EQ(get_ini_value("h8_setting").value(), "changed");  // another key
  EXPECT_EQ(get_ini_value("H8_MISSING").value(), std::nullopt);
  admin({"set", "H8_MISSING", "now"});
  EXPECT_EQ(get_ini_value("H8_MISSING").value(), std::nullopt);  // absence is cached
  INI_CACHE().lock([](IniCache& c) { c.clear(); });
  EXPECT_EQ(get_ini_value("H8_MISSING").value(), "now");
  admin({"unset", "H8_SETTING"});
  admin({"unset", "H8_MISSING"});
}

}  // namespace
}  // namespace tovek::pelmar
