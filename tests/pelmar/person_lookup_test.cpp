// lookup_person over a directory filled with jurixadm, and over the configuration map `users`.
#include "pelmar/person_lookup.hpp"

#include <gtest/gtest.h>

#include "pelmar/caches.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"
#include "rt/runtime.hpp"

namespace tovek::pelmar {
namespace {

class PersonLookupTest : public test::PlatformTest {
 protected:
  static void SetUpTestSuite() {
    admin_once("lookup persons",
               {{"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Mail1/O=Example", "--short", "jdoe"},
                {"person", "add", "CN=Pat Twin/O=A", "--mail-server", "CN=Mail1/O=Example"},
                {"person", "add", "CN=Pat Twin/O=B", "--mail-server", "CN=Mail2/O=Example"},
                {"person", "add", "CN=Sam Nomail/O=Example", "--mail-server", ""}});
  }
  void SetUp() override {
    PlatformTest::SetUp();
    PERSON_LOOKUP_CACHE().lock_write_blocking()->clear();
    SERVER_DOC_CACHE().lock([](ServerDocCache& c) { c.clear(); });
  }

  static config::ConfigStore store_of(const std::string& yaml) {
    auto store = config::load_config(yaml, "/nonexistent/tovek-files");
    EXPECT_TRUE(store) << store.error().report();
    return std::move(*store);
  }

  japi::JResult<Person> lookup(const config::ConfigStore& store, const std::string& name) {
    return rt::block_on(*runtime_, lookup_person(store, japi::string_to_jmbcs(name)));
  }

  std::unique_ptr<rt::Runtime> runtime_ = [] {
    auto r = rt::Runtime::build({}, 2);
    EXPECT_TRUE(r);
    return std::move(*r);
  }();
  ~PersonLookupTest() override { runtime_->shutdown(std::chrono::seconds(5)); }
};

TEST(PersonLookupName, DropsCnAndTheOrganisation) {
  struct Case {
    const char* login;
    const char* name;
  } cases[] = {{"CN=Jane Doe/O=Example", "Jane Doe"}, {"cn=jane", "jane"}, {"Jane Doe/Example", "Jane Doe"},
               {"ab", "ab"},  {"a", "a"},  {"", ""},  {"/x", ""}, {"Cn=x/y/z", "x"}};
  for (const auto& c : cases) EXPECT_EQ(person_lookup_name(c.login), c.name) << c.login;
}

TEST_F(PersonLookupTest, DirectoryAnswers) {
  const auto store = store_of("");
  test::LogCapture log;
  auto jane = lookup(store, "CN=Jane Doe/O=Example");
  ASSERT_TRUE(jane) << jane.error().text();
  EXPECT_EQ(jane->user, "Jane Doe/Example");
  EXPECT_EQ(jane->mail_server, "Mail1/Example");
  EXPECT_TRUE(log.has("DEBUG tovek::pelmar: Looking up name: Jane Doe"));
  EXPECT_TRUE(log.has("DEBUG tovek::pelmar: Found user via NAMELookup2: CN=Jane Doe/O=Example -> (Jane Doe/Example, Mail1/Example)"));

  auto nobody = lookup(store, "nobody");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "User: nobody not found.");
  auto empty = lookup(store, "/x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "User: /x not found.");
  auto twins = lookup(store, "Pat Twin");
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().message, "Found 2 matches for: Pat Twin");

  // A person without a mail server has an empty one (session start then takes a default server).
  auto sam = lookup(store, "Sam Nomail");
  ASSERT_TRUE(sam) << sam.error().text();
  EXPECT_EQ(sam->user, "Sam Nomail/Example");
  EXPECT_EQ(sam->mail_server, "");
}

// The directory is asked for the common name only; a name that says more must be the whole full
// name of the entry, in either directory view, so that another organisation's person of that
// common name (or one of two namesakes) is never taken for it.
TEST_F(PersonLookupTest, AHierarchicalNameMatchesOnlyTheEntryOfThatFullName) {
  const auto store = store_of("");
  struct Case {
    const char* login;
    const char* user;  // none: not found
  } cases[] = {
      {"CN=Jane Doe/O=Example", "Jane Doe/Example"},
      {"cn=jane doe/o=EXAMPLE", "Jane Doe/Example"},
      {"Jane Doe/Example", "Jane Doe/Example"},
      {"JANE DOE/example", "Jane Doe/Example"},
      {"CN=Pat Twin/O=B", "Pat Twin/B"},
      {"Pat Twin/A", "Pat Twin/A"},
      {"CN=Jane Doe/O=Other", nullptr},
      {"Jane Doe/Other", nullptr},
      {"CN=Jane Doe/OU=Sales/O=Example", nullptr},
      {"Jane Doe/", nullptr},
      {"CN=Pat Twin/O=C", nullptr},
  };
  for (const bool fewer_name_variations : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.login) + (fewer_name_variations ? " (strict view)" : " ($Users)"));
      PERSON_LOOKUP_CACHE().lock_write_blocking()->clear();
      SERVER_DOC_CACHE().lock([&](ServerDocCache& cache) {
        cache.clear();
        cache.insert(std::monostate{}, fewer_name_variations);
      });
      auto person = lookup(store, c.login);
      if (c.user) {
        ASSERT_TRUE(person) << person.error().text();
        EXPECT_EQ(person->user, c.user);
      } else {
        ASSERT_FALSE(person) << person->user;
        EXPECT_EQ(person.error().message, "User: " + std::string(c.login) + " not found.");
      }
    }
  }
  // A bare name keeps its matching: the common name alone is enough.
  auto bare = lookup(store, "cn=jane doe");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->user, "Jane Doe/Example");
}

TEST_F(PersonLookupTest, SuccessesAreCachedAndFailuresAreNot) {
  const auto store = store_of("");
  ASSERT_TRUE(lookup(store, "Jane Doe"));
  {
    test::Fault fault("NAMELookup2", "1024");  // the directory can no longer answer
    EXPECT_TRUE(lookup(store, "Jane Doe"));   // from the cache
    EXPECT_FALSE(lookup(store, "Jane Doe "));  // another key
  }
  EXPECT_FALSE(lookup(store, "nobody"));
  EXPECT_EQ(PERSON_LOOKUP_CACHE().lock_write_blocking()->size(), 1u);
  {
    test::Fault fault("jurix_name_abbreviate", "1024");
    auto failed = lookup(store, "jane doe");  // a new key, accepted by its common name
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Error abbreviating server name");
    EXPECT_EQ(failed.error().fullcode, 1024);
  }
  EXPECT_EQ(PERSON_LOOKUP_CACHE().lock_write_blocking()->size(), 1u);
}

TEST_F(PersonLookupTest, ConfiguredUsersComeFirstAndOnlyWhenWhole) {
  const auto store = store_of(R"(users:
  jdoe: {personAbbr: "Jane Q. Doe/Example", mailServerAbbr: "Mail9/Example"}
  halfway: {personAbbr: "Half Way/Example"}
  numeric: {personAbbr: 5, mailServerAbbr: "Mail1/Example"}
)");
  test::LogCapture log;
  auto jdoe = lookup(store, "jdoe");
  ASSERT_TRUE(jdoe);
  EXPECT_EQ(jdoe->user, "Jane Q. Doe/Example");
  EXPECT_EQ(jdoe->mail_server, "Mail9/Example");
  EXPECT_TRUE(log.has("DEBUG tovek::pelmar: Found user via config: jdoe"));
  EXPECT_EQ(log.count_containing("Person lookup for"), 0u);  // no directory call

  // Keys are exact; incomplete entries leave the name to the directory.
  auto other_case = lookup(store, "JDoe");  // the directory knows the short name only in $Users
  EXPECT_EQ(log.count_containing("Person lookup for JDoe"), 1u);
  (void)other_case;
  EXPECT_FALSE(lookup(store, "halfway"));
  EXPECT_FALSE(lookup(store, "numeric"));
  EXPECT_EQ(log.count_containing("Found user via config"), 1u);
}

}  // namespace
}  // namespace tovek::pelmar
