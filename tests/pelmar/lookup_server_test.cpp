// The relay's server lookup against the stand-in's directory: the cache, the `servers` map and
// what a failure leaves behind.
#include <gtest/gtest.h>

#include "config/config_test_support.hpp"
#include "pelmar/async_caches.hpp"
#include "support/log_capture.hpp"
#include "pelmar/lookup_server.hpp"
#include "pelmar/platform_fixture.hpp"
#include "rt/blocking.hpp"

namespace tovek::pelmar {
namespace {

std::string key(const std::string& name) { return name + '\0'; }

class LookupServerTest : public test::PlatformTest {
 protected:
  static void SetUpTestSuite() {
    test::platform_data_dir();
    admin({"server", "add", "CN=Relay1/O=Example", "--address", "relay1.example"});
    admin({"server", "add", "CN=Relay2/O=Example", "--address", "relay2.example:1400"});
  }
  void SetUp() override {
    PlatformTest::SetUp();
    SERVER_LOOKUP_CACHE().lock_write_blocking()->clear();
    runtime = std::move(*rt::Runtime::build({}, 1));
  }
  void TearDown() override {
    runtime->shutdown(std::chrono::seconds(5));
    PlatformTest::TearDown();
  }

  japi::JResult<std::string> lookup(const config::ConfigStore& store, const std::string& name) {
    return rt::block_on(*runtime, lookup_server(store, &runtime->blocking(), key(name)));
  }
  static std::optional<std::string> cached(const std::string& name) {
    auto cache = SERVER_LOOKUP_CACHE().lock_write_blocking();
    const std::string* host = cache->get(key(name));
    return host ? std::optional<std::string>(*host) : std::nullopt;
  }

  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(LookupServerTest, ServersMapChoosesTheNameThePlatformIsAskedFor) {
  struct Case {
    const char* servers;
    std::string name;
    std::optional<std::string> host;  // none: the lookup fails
  } cases[] = {
      {"", "Relay1/Example", "relay1.example"},
      {"servers:\n  Alias/Example: Relay2/Example\n", "Alias/Example", "relay2.example:1400"},
      // Keys compare exactly: the entry for another letter case is no entry for this name.
      {"servers:\n  ALIAS/Example: Relay2/Example\n", "Alias/Example", std::nullopt},
      // A value that is no string means the name itself; a later entry for it is not consulted.
      {"servers:\n  Relay1/Example: 42\n  Relay1/Example: Relay2/Example\n", "Relay1/Example", "relay1.example"},
      {"servers:\n  42: Relay2/Example\n  Relay1/Example: Relay2/Example\n", "Relay1/Example", "relay2.example:1400"},
      {"servers:\n  - Relay2/Example\n", "Relay1/Example", "relay1.example"},
      {"servers: Relay2/Example\n", "Relay1/Example", "relay1.example"},
  };
  for (const auto& c : cases) {
    SERVER_LOOKUP_CACHE().lock_write_blocking()->clear();
    auto store = config::test::store_of(c.servers);
    auto host = lookup(store, c.name);
    ASSERT_EQ(host.has_value(), c.host.has_value()) << c.servers << (host ? *host : host.error().text());
    if (c.host) {
      EXPECT_EQ(*host, *c.host) << c.servers;
      EXPECT_EQ(cached(c.name), c.host) << "cached under the name as received\n" << c.servers;
    } else {
      EXPECT_FALSE(cached(c.name)) << "a failure is not cached";
    }
  }
}

TEST_F(LookupServerTest, HitsComeFromTheCacheAndFailuresAskAgain) {
  auto store = config::test::store_of("servers:\n  Alias/Example: Relay2/Example\n");
  {
    test::LogCapture log;
    ASSERT_EQ(lookup(store, "Alias/Example").value(), "relay2.example:1400");
    EXPECT_TRUE(log.has("TRACE tovek::pelmar: Looking up server: Alias/Example"));
    EXPECT_TRUE(log.has("TRACE tovek::pelmar: Connecting to server: Relay2/Example"));
  }
  {
    // The platform is not asked again: even with its lookups failing, the answer stands.
    test::Fault broken("JDBDbGetTcpHostName", "0x0102");
    test::LogCapture log;
    ASSERT_EQ(lookup(store, "Alias/Example").value(), "relay2.example:1400");
    EXPECT_EQ(log.count_containing("server: "), 0u) << "a hit logs nothing";
    // Another name is asked for, fails, and is asked for again the next time.
    EXPECT_FALSE(lookup(store, "Relay1/Example"));
    EXPECT_FALSE(lookup(store, "Relay1/Example"));
    EXPECT_EQ(log.count_containing("Looking up server: Relay1/Example"), 2u);
  }
  EXPECT_EQ(lookup(store, "Relay1/Example").value(), "relay1.example");

  // Names the platform path could be shaped by are refused, and not cached either.
  for (std::string bad : {"Relay1/Example!!names.jdb", "Re\nlay", ""}) {
    auto r = lookup(store, bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_FALSE(cached(bad)) << bad;
  }
}

TEST_F(LookupServerTest, WithoutBlockingPoolTheLookupFailsWithItsMessage) {
  auto store = config::test::store_of("");
  auto r = rt::block_on(*runtime, lookup_server(store, nullptr, key("Relay1/Example")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(r.error().fullcode, 0);
  EXPECT_TRUE(r.error().message && r.error().message->starts_with("Error looking up server: ")) << r.error().debug();
}

}  // namespace
}  // namespace tovek::pelmar
