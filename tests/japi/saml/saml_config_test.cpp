// The identity-provider configuration of a host, from the platform's catalogue through the cache.
#include "japi/saml/saml_config.hpp"

#include <gtest/gtest.h>

#include "japi/database.hpp"
#include "japi/saml/idpcat_cache.hpp"
#include "jurixlib.h"
#include "japi/saml/saml_fixture.hpp"
#include "support/log_capture.hpp"

namespace tovek::japi::saml {
namespace {

class SamlConfigTest : public test::SamlPlatformTest {
 protected:
  // The cache is shared by the whole process. Clearing it before each test lets cached() count
  // from zero and keeps an earlier result from hiding a change to the catalogue.
  void SetUp() override {
    SamlPlatformTest::SetUp();
    IDPCAT_CACHE().lock([](IdpcatCache& c) { c.clear(); });
  }
  static size_t cached() {
    return IDPCAT_CACHE().lock([](IdpcatCache& c) { return c.size(); });
  }
  // An IdP configuration for `hosts` besides the fixture's.
  static void add_idp(std::vector<std::string> hosts, std::vector<std::string> more) {
    // --host takes a list that runs up to the next option. `more` goes last, so a test can add
    // switches such as --disable or --slo.
    std::vector<std::string> args = {"idp", "add", "--host"};
    args.insert(args.end(), hosts.begin(), hosts.end());
    for (const char* a : {"--provider-id", "https://web.example.com", "--sso", "https://idp.example.com/sso",
                          "--company", "Example", "--entity-id", "https://idp.example.com"})
      args.push_back(a);
    // The fixture's keys are used again, so no new pair has to be made for each configuration.
    args.insert(args.end(), {"--idp-cert", test::saml_keys().idp.cert.string(), "--sp-key",
                             test::saml_keys().sp.key.string()});
    args.insert(args.end(), more.begin(), more.end());
    admin(args);
  }
};

TEST_F(SamlConfigTest, HostsMatchWithoutRegardToCaseAndAreCachedAsGiven) {
  // The catalogue holds the host in lower case. The search ignores case, but the cache key is the
  // host exactly as passed in, which the counts below show.
  auto c = load_idp_config("WEB.Example.com");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->company_name, "Example");
  EXPECT_EQ(c->provider_id, "https://web.example.com");
  EXPECT_EQ(c->sso_url, "https://idp.example.com/sso");
  // The query in the logout address is kept when the configuration is loaded.
  EXPECT_EQ(c->slo_url, "https://idp.example.com/slo?from=sp");
  EXPECT_EQ(cached(), 1u);
  EXPECT_TRUE(load_idp_config("WEB.Example.com"));
  EXPECT_EQ(cached(), 1u) << "a hit";
  EXPECT_TRUE(load_idp_config("web.example.com"));
  EXPECT_EQ(cached(), 2u) << "another spelling is another key";
}

TEST_F(SamlConfigTest, HostsWithoutAnEnabledConfigurationGetNoneAndAreCachedToo) {
  // A disabled configuration must look the same to the caller as a host that is not in the
  // catalogue.
  add_idp({"off.example.com"}, {"--disable"});
  test::LogCapture log;
  EXPECT_FALSE(load_idp_config("off.example.com"));
  EXPECT_FALSE(load_idp_config("nobody.example.com"));
  // The warning leaves the host out; only the trace line names it.
  EXPECT_TRUE(log.has("WARN tovek::japi::saml: No IdP configuration found."));
  EXPECT_TRUE(log.has("TRACE tovek::japi::saml: No IdP configuration found for host: nobody.example.com."));
  // Both misses take an entry, so the cache holds "no configuration" as a result too.
  EXPECT_EQ(cached(), 2u);
}

TEST_F(SamlConfigTest, TheFirstOfTwoConfigurationsIsUsed) {
  // The order of these two calls matters: the first document has no logout address and the second
  // has one, so slo_url tells which was used.
  add_idp({"two.example.com"}, {});
  add_idp({"two.example.com", "also.example.com"}, {"--slo", "https://idp.example.com/other"});
  test::LogCapture log;
  auto c = load_idp_config("two.example.com");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->slo_url) << "the first document, which has no logout address";
  EXPECT_TRUE(log.has("WARN tovek::japi::saml: Multiple idpcat configurations found, Using the first one."));
  EXPECT_TRUE(log.has("TRACE tovek::japi::saml: Multiple idpcat configurations found for two.example.com. "
                      "Using the first one."));
  // A missing logout address is logged but does not reject the configuration, unlike a bad login
  // address.
  EXPECT_TRUE(log.has("WARN tovek::japi::saml: Failed to parse slo url from idpcat doc."));
}

TEST_F(SamlConfigTest, AMalformedSsoAddressIsNoAddress) {
  // jurixadm refuses such an address, so the document is changed behind its back, as a catalogue
  // written by other means may be.
  add_idp({"bad.example.com"}, {});
  {
    namespace db = japi::database;
    // The edit comes before the first lookup of this host, since a cached result would hide it.
    // The block releases the note, the table and the database before the lookup.
    auto cat = db::open_database("idpcat.jdb");
    ASSERT_TRUE(cat) << cat.error().text();
    auto formula = db::compile_formula("IdPHostname = \"bad.example.com\"");
    ASSERT_TRUE(formula);
    auto found = db::search_database(*cat, std::move(*formula), std::nullopt, 0, JURIX_NOTE_CLASS_DOCUMENT);
    ASSERT_TRUE(found) << found.error().text();
    const auto id = db::IdTableIter(*found).next();
    ASSERT_TRUE(id);
    auto note = db::open_note(*cat, *id);
    ASSERT_TRUE(note);
    // The second ':' in the host part makes the address malformed.
    ASSERT_TRUE(db::set_text_item_utflagged(*note, "SingleSignOnServiceURL", "https://idp:x:y/sso"));
    // Setting the item changes only the open note; the update writes it to the database, where the
    // lookup can find it.
    ASSERT_EQ(jurix_note_update(note->handle(), 0), 0);
  }
  test::LogCapture log;
  // With no usable login address the whole configuration is dropped, since a login could not be
  // sent anywhere.
  EXPECT_FALSE(load_idp_config("bad.example.com")) << "not the address https://idpx:y/sso";
  EXPECT_TRUE(log.has("ERROR tovek::japi::saml: Failed to parse sso url from idpcat doc."));
}

TEST_F(SamlConfigTest, HostsThatAreNoHostNamesNeverReachTheFormula) {
  test::LogCapture log;
  // Quotes, braces and semicolons could end the quoted host in the search formula and add terms of
  // their own. "[::1" lacks its closing bracket, and 'g' in "[g::1]" is no hex digit.
  for (const char* host : {"a})|@True|({b", "a\"b", "a;b", "web.example.com}", "", "[::1", "[g::1]"})
    EXPECT_FALSE(load_idp_config(host)) << host;
  // Refused names are not cached, so they cannot push real hosts out.
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(log.count_containing("No IdP configuration found."), 0u) << "nothing was searched";
  // Underscores, hyphens, single labels and bracketed IPv6 addresses do count as host names.
  for (const char* host : {"web.example.com", "localhost", "[::1]", "[2001:db8::1]", "a_b-c.d"})
    EXPECT_TRUE(is_host_name(host)) << host;
}

TEST_F(SamlConfigTest, TheLeastRecentlyUsedHostLeavesAFullCache) {
  // Read from the cache itself, so that the test holds for whatever size is configured.
  const size_t capacity = IDPCAT_CACHE().lock([](IdpcatCache& c) { return c.capacity(); });
  load_idp_config("web.example.com");
  // One host more than fits: with a capacity of 20 these are host1 to host20 after
  // web.example.com, 21 in all, so exactly one entry has to leave.
  for (size_t i = 1; i <= capacity; ++i) load_idp_config("host" + std::to_string(i) + ".example.com");
  EXPECT_EQ(cached(), capacity);
  // The pointer is compared inside the lock and not carried out of it, as the entry may be dropped
  // once the lock is released.
  EXPECT_FALSE(IDPCAT_CACHE().lock([](IdpcatCache& c) { return c.get("web.example.com") != nullptr; }));
  EXPECT_TRUE(IDPCAT_CACHE().lock([](IdpcatCache& c) { return c.get("host1.example.com") != nullptr; }));
}

TEST(IdpcatCapacity, AnUnusableSizeFallsBackWithTheWarningOfThisModule) {
  // The quotes make the size a YAML string, which is not taken as a number, so the default of 20
  // applies. The bare 7 below is accepted.
  auto store = config::load_config("cache:\n  idpcat:\n    size: \"7\"\n", "/files");
  ASSERT_TRUE(store) << store.error().report();
  test::LogCapture log;
  EXPECT_EQ(idpcat_capacity(*store), 20u);
  EXPECT_TRUE(log.has("WARN tovek::japi::saml: Could not read cache:idpcat:size from config, using default."));
  auto sized = config::load_config("cache:\n  idpcat:\n    size: 7\n", "/files");
  ASSERT_TRUE(sized);
  EXPECT_EQ(idpcat_capacity(*sized), 7u);
}

TEST(SamlUrl, SerializesAbsoluteUrls) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Scheme and host come out in lower case, the scheme's default port is dropped (443 for https,
  // 80 for http), and a missing path becomes "/". Path, query and fragment stay as they are.
  const Case ok[] = {
      {"https://idp.example.com/sso", "https://idp.example.com/sso"},
      {"HTTPS://IdP.Example.COM:443", "https://idp.example.com/"},
      {"http://idp.example.com:80/x?a=1#f", "http://idp.example.com/x?a=1#f"},
      {"https://idp.example.com:8443/x", "https://idp.example.com:8443/x"},
      {"https://idp.example.com:/x", "https://idp.example.com/x"},   // a ':' without digits is no port
      {"https://idp.example.com:00443/x", "https://idp.example.com/x"},
      {"https://idp.example.com:65535", "https://idp.example.com:65535/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"http://1.2.3.4.example.com:8080/sso", "http://1.2.3.4.example.com:8080/sso"},
      {"https://idp.example.com?x=/y", "https://idp.example.com/?x=/y"},
  };
  for (const Case& c : ok) EXPECT_EQ(serialize_absolute_url(c.in).value_or("(error)"), c.out) << c.in;
  // 65536 is one past the highest port. "00443" passes above while the six digits of "000443" are
  // refused, and the twenty nines would overflow a 64-bit integer.
  for (const char* bad : {"", "/relative/path", "idp.example.com/sso", "https://", "https://a b/",
                          "https://idp:x:y/sso", "https://idp:x/sso", "https://idp:65536/sso", "https://idp:000443/sso",
                          "https://idp:99999999999999999999/", "https://[v1.x]/sso",
                          "ftp://idp:5:6/x", "urn://127.0.0.1.x:y/"})  // no URL in any scheme
    EXPECT_FALSE(serialize_absolute_url(bad)) << bad;
}

}  // namespace
}  // namespace tovek::japi::saml
