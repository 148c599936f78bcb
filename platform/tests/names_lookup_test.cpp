/*
 * Checks name lookups against a directory index in a temporary data directory. The fixture writes
 * the settings, puts persons straight into the index and lets NAMELookup2 answer with a memory
 * handle. The tests walk that block name by name and match by match and read single items out of
 * it. Whoever gets a handle has to release it, and the fixture compares the number of memory
 * handles before and after each test. The last test goes through the document store instead, to
 * show that saving and removing a person update the index.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/charset.hpp"
#include "core/handles.hpp"
#include "core/memory.hpp"
#include "core/sqlite.hpp"
#include "jurixlib.h"
#include "names/codes.hpp"
#include "names/directory_index.hpp"
#include "store/jdb.hpp"

namespace {

namespace fs = std::filesystem;
using jurix::charset::to_jmbcs;
using jurix::charset::to_utf8;
using jurix::names::TextItems;

constexpr char kUsers[] = "$Users";
constexpr char kHigh[] = "($HIGH_SECURITY_AUTH)";
// The item list the login paths pass, with its NULs.
constexpr char kItems[] =
    "DomainType\0FullName\0AltFullName\0InternetAddress\0$AdminpOldWebName\0MailServer";
// Must equal the number of names in kItems. An item is later asked for by its position there: 1 is
// FullName, 5 is MailServer, and 6 is already past the end.
constexpr uint16_t kItemCount = 6;

// A data directory with a settings file and a directory whose index holds the given persons.
class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/names_lookup_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    std::ofstream(dir_ / "jurix.ini") << "ServerName=CN=Server1/O=Example\n";
    ::chmod((dir_ / "jurix.ini").c_str(), 0600);
    ::setenv("JURIX_DATA", dir_.c_str(), 1);
    auto c = jurix::sql::Connection::open(dir_ / "names.jdb", true);
    ASSERT_TRUE(c) << c.error();
    conn_ = std::move(*c);
    ASSERT_TRUE(jurix::names::ensure_schema(*conn_));
    // Taken as a baseline, so that a handle left over from an earlier test is not blamed on this
    // one.
    memory_before_ = jurix::handles().counts()[JURIX_KIND_MEMORY];
  }
  void TearDown() override {
    EXPECT_EQ(jurix::handles().counts()[JURIX_KIND_MEMORY], memory_before_) << "a lookup leaked";
    // The connection is closed before the directory with its database file is deleted.
    conn_.reset();
    ::unsetenv("JURIX_DATA");
    fs::remove_all(dir_);
  }

  // A failed ASSERT in here returns from this helper only; the calling test carries on and is
  // still marked as failed.
  void add(int64_t id, const TextItems& items) {
    ASSERT_TRUE(jurix::names::put_person(*conn_, id, items));
  }

  // Looks `name` (UTF-8) up and answers each match's FullName member 0 (UTF-8).
  std::vector<std::string> full_names(const std::string& name, const char* ns, size_t ns_size) {
    std::vector<std::string> out;
    JHANDLE h = 0;
    // Test texts are UTF-8 but the lookup takes JMBCS, so the name is converted on the way in and
    // each answer on the way out.
    const std::string jname = to_jmbcs(name);
    JSTATUS s = NAMELookup2(nullptr, 0, 1, ns, 1, jname.c_str(), kItemCount, kItems, &h);
    EXPECT_EQ(s, 0);
    if (s != 0) return out;
    auto block = jurix::mem::block(h);
    // Points into the block, as do the name and match pointers taken from it, so the handle is
    // released only after the walk.
    const void* buf = block->data.get();
    uint16_t count = 0;
    for (const void* n = jurix_lookup_next_name(buf, nullptr, &count); n;
         n = jurix_lookup_next_name(buf, n, &count)) {
      for (const void* m = jurix_lookup_next_match(buf, n, nullptr); m;
           m = jurix_lookup_next_match(buf, n, m)) {
        char text[257];
        EXPECT_EQ(NAMEGetTextItem2(m, 1, 0, text, sizeof text), 0);
        out.push_back(to_utf8(text));
      }
    }
    jurix::handles().release<jurix::mem::Block>(h);
    return out;
  }

  fs::path dir_;
  std::unique_ptr<jurix::sql::Connection> conn_;
  uint32_t memory_before_ = 0;
};

// One person with a different value for each kind of name, so that a hit tells which item was
// searched. FullName has two members, which the member test relies on.
TextItems joerg() {
  return {{"Form", {"Person"}},
          {"FullName", {"CN=Jörg Müller/O=Bäckerei", "Jörg Müller/Bäckerei"}},
          {"ShortName", {"jmüller"}},
          {"InternetAddress", {"joerg@bäckerei.example"}},
          {"AltFullName", {"CN=Georg Miller/O=Bakery"}},
          {"$AdminpOldWebName", {"joerg.old"}},
          {"MailServer", {"CN=Mail1/O=Bäckerei"}}};
}

TEST_F(Directory, EveryKindOfNameInBothNamespacesShortNameOnlyInUsers) {
  add(7, joerg());
  struct Case {
    const char* name;
    bool in_users, in_high;
  };
  // Jörg alone is only part of a name and must not match. Mail1 stands in MailServer, which is
  // handed back as an item but is not a name to find the person by.
  const Case cases[] = {
      {"CN=Jörg Müller/O=Bäckerei", true, true},
      {"jörg müller/bäckerei", true, true},
      {"JÖRG MÜLLER", true, true},  // the common name, in full Unicode upper case
      {"Georg Miller", true, true},
      {"cn=georg miller/o=bakery", true, true},
      {"Joerg@BÄCKEREI.example", true, true},
      {"joerg.old", true, true},
      {"JMÜLLER", true, false},
      {"Jörg", false, false},
      {"Mail1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whichever name led to the person, member 0 of FullName is what comes back.
    const std::vector<std::string> want{"CN=Jörg Müller/O=Bäckerei"};
    EXPECT_EQ(full_names(c.name, kUsers, sizeof kUsers), c.in_users ? want : std::vector<std::string>{});
    EXPECT_EQ(full_names(c.name, kHigh, sizeof kHigh), c.in_high ? want : std::vector<std::string>{});
  }
}

TEST_F(Directory, UnknownNamespaceAndEmptyDirectoryGiveNoMatches) {
  EXPECT_TRUE(full_names("Jörg Müller", kUsers, sizeof kUsers).empty());
  add(7, joerg());
  // The person is in the index by now, so only the unknown namespace can explain the empty answer.
  // It counts as no match and not as an error.
  EXPECT_TRUE(full_names("Jörg Müller", "($Servers)", 10).empty());
  EXPECT_TRUE(full_names("", kUsers, sizeof kUsers).empty());
}

TEST_F(Directory, WalkGoesOverEveryMatchOfEveryNameInOrder) {
  // Beta is stored first but Alpha is expected first, so insertion order would fail. Alpha has
  // both the lower id and the earlier name, hence the test does not tell those two orders apart.
  add(20, {{"FullName", {"CN=Jane Doe/O=Beta"}}});
  add(10, {{"FullName", {"CN=Jane Doe/O=Alpha"}}});
  add(30, {{"FullName", {"CN=John Roe/O=Alpha"}}});
  EXPECT_EQ(full_names("jane doe", kUsers, sizeof kUsers),
            (std::vector<std::string>{"CN=Jane Doe/O=Alpha", "CN=Jane Doe/O=Beta"}));

  // Three names in one lookup: a name without matches is still a name record with count 0.
  const char names[] = "Jane Doe\0Nobody\0John Roe";
  JHANDLE h = 0;
  ASSERT_EQ(NAMELookup2(nullptr, 0, 1, kUsers, 3, names, kItemCount, kItems, &h), 0);
  // The table still holds the block, so this pointer stays good until the release at the end of
  // the test.
  const void* buf = jurix::mem::block(h)->data.get();
  // The count stored with each name and the matches really walked are gathered apart, so that a
  // wrong count cannot hide behind a correct walk.
  std::vector<uint16_t> counts;
  std::vector<size_t> walked;
  uint16_t count = 0;
  for (const void* n = jurix_lookup_next_name(buf, nullptr, &count); n;
       n = jurix_lookup_next_name(buf, n, &count)) {
    counts.push_back(count);
    size_t k = 0;
    for (const void* m = jurix_lookup_next_match(buf, n, nullptr); m;
         m = jurix_lookup_next_match(buf, n, m))
      ++k;
    walked.push_back(k);
  }
  EXPECT_EQ(counts, (std::vector<uint16_t>{2, 0, 1}));
  EXPECT_EQ(walked, (std::vector<size_t>{2, 0, 1}));
  // Pointers from elsewhere end the walk instead of being followed.
  const char stray[64] = {};
  EXPECT_EQ(jurix_lookup_next_name(buf, stray, &count), nullptr);
  EXPECT_EQ(jurix_lookup_next_match(buf, stray, nullptr), nullptr);
  // Here the buffer itself is foreign, not just the position within it.
  EXPECT_EQ(jurix_lookup_next_name(stray, nullptr, &count), nullptr);
  jurix::handles().release<jurix::mem::Block>(h);
}

TEST_F(Directory, MembersOneByOneWithTheirEnds) {
  add(7, joerg());
  JHANDLE h = 0;
  const std::string name = to_jmbcs("jmüller");
  ASSERT_EQ(NAMELookup2(nullptr, 0, 1, kUsers, 1, name.c_str(), kItemCount, kItems, &h), 0);
  const void* buf = jurix::mem::block(h)->data.get();
  uint16_t count = 0;
  const void* n = jurix_lookup_next_name(buf, nullptr, &count);
  ASSERT_EQ(count, 1);
  const void* m = jurix_lookup_next_match(buf, n, nullptr);
  ASSERT_NE(m, nullptr);

  char text[257];
  ASSERT_EQ(NAMEGetTextItem2(m, 1, 1, text, sizeof text), 0);
  EXPECT_EQ(to_utf8(text), "Jörg Müller/Bäckerei");
  // FullName has members 0 and 1, so 2 is past its end. That is a different error from asking for
  // an item that is not in the list, as with item 6 below.
  EXPECT_EQ(NAMEGetTextItem2(m, 1, 2, text, sizeof text), JERR_NAME_NO_MEMBER);
  EXPECT_EQ(NAMEGetTextItem2(m, 0, 0, text, 17), JERR_NAME_NO_MEMBER);  // no DomainType
  EXPECT_EQ(NAMEGetTextItem2(m, 6, 0, text, sizeof text), JERR_NAME_NO_ITEM);
  ASSERT_EQ(NAMEGetTextItem2(m, 5, 0, text, sizeof text), 0);
  EXPECT_EQ(to_utf8(text), "CN=Mail1/O=Bäckerei");

  // A member longer than the buffer comes back cut to size - 1 bytes, NUL-terminated.
  char small[7];
  std::memset(small, 'x', sizeof small);
  // The limit of 7 leaves 6 bytes for text: four for CN=J and two for ö. The cut falls between two
  // characters, so this says nothing about a cut inside one.
  ASSERT_EQ(NAMEGetTextItem2(m, 1, 0, small, sizeof small), 0);
  EXPECT_EQ(to_utf8(small), "CN=Jö");  // ö is two bytes
  // A size of 0 has no room even for the NUL, so it is refused and not treated as a very short
  // cut.
  EXPECT_EQ(NAMEGetTextItem2(m, 1, 0, small, 0), JERR_BAD_ARGUMENT);
  jurix::handles().release<jurix::mem::Block>(h);
}

TEST_F(Directory, OnlyThisServerAnswers) {
  add(7, joerg());
  const std::string name = to_jmbcs("jmüller");
  // The server's own name is accepted both with tags and abbreviated in lower case, so names are
  // compared by meaning and not by bytes.
  for (const char* server : {"CN=Server1/O=Example", "server1/example"}) {
    JHANDLE h = 0;
    EXPECT_EQ(NAMELookup2(server, 0, 1, kUsers, 1, name.c_str(), kItemCount, kItems, &h), 0);
    jurix::handles().release<jurix::mem::Block>(h);
  }
  JHANDLE h = 0;
  EXPECT_EQ(NAMELookup2("CN=Other/O=Example", 0, 1, kUsers, 1, name.c_str(), kItemCount, kItems, &h),
            jurix::names::kRemoteLookup);
  // A refused lookup leaves the handle at 0, so there is nothing to release.
  EXPECT_EQ(h, 0u);
}

TEST_F(Directory, AddressBookListStartsWithTheDirectory) {
  JHANDLE h = 0;
  uint16_t count = 0, length = 0;
  ASSERT_EQ(jurix_address_book_list(nullptr, 0x400, &count, &length, &h), 0);
  ASSERT_NE(h, 0u);
  const char* data = reinterpret_cast<const char*>(jurix::mem::block(h)->data.get());
  EXPECT_EQ(std::string(data, length), "names.jdb");
  // Callers read the length answered: the block holds it, and a NUL after it.
  EXPECT_EQ(jurix_debug_mem_size(h), length + 1u);
  EXPECT_EQ(data[length], '\0');
  jurix::handles().release<jurix::mem::Block>(h);
}

TEST_F(Directory, FaultSettingMakesTheLookupFail) {
  // Opened for appending so that the ServerName line stays. The temporary stream closes at the end
  // of the statement, so the line is in the file before the wait begins.
  std::ofstream(dir_ / "jurix.ini", std::ios::app) << "JurixFault.NAMELookup2=0x0403\n";
  ::usleep(30000);  // past the settings' re-check interval
  JHANDLE h = 0;
  // An unknown name normally gives status 0 without matches, so the error here can only come from
  // the fault setting.
  EXPECT_EQ(NAMELookup2(nullptr, 0, 1, kUsers, 1, "x", kItemCount, kItems, &h),
            jurix::names::kNoDirectory);
  EXPECT_EQ(h, 0u);
}

}  // namespace

namespace {

// Person documents saved through the store reach the index without any call of ours.
TEST(DirectoryStore, SavedAndRemovedPersonsFollowIntoTheIndex) {
  // Has to come before the save, since nothing else in this test ties the store to the names
  // index.
  jurix::names::register_indexer();
  char tmpl[] = "/tmp/names_store_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0700);
  std::ofstream(dir / "jurix.ini") << "ServerName=CN=Server1/O=Example\n";
  ::chmod((dir / "jurix.ini").c_str(), 0600);
  ::setenv("JURIX_DATA", dir.c_str(), 1);
  {
    // The block around this part closes the file before the directory is removed.
    auto file = jurix::store::DbFile::create(dir / "names.jdb", {}, {});
    ASSERT_TRUE(file) << file.error().message;
    // Succeeds but hands over no key, which is enough for a person made of plain text items.
    jurix::store::KeySource no_key = [] {
      return jurix::Result<std::shared_ptr<const jurix::store::SealKey>>(nullptr);
    };
    jurix::store::Note person;
    person.items = {jurix::store::make_text("Form", "Person"),
                    jurix::store::make_text_list("FullName", {"CN=Jörg Müller/O=Bäckerei"})};
    ASSERT_TRUE((*file)->save(person, no_key));

    // Makes a new lookup on each call, so the second count cannot come from an old block. One name
    // was asked for, so the count of the first record is the whole answer.
    auto count = [] {
      const std::string name = to_jmbcs("jörg müller");
      JHANDLE h = 0;
      EXPECT_EQ(NAMELookup2(nullptr, 0, 1, kUsers, 1, name.c_str(), kItemCount, kItems, &h), 0);
      uint16_t n = 0;
      jurix_lookup_next_name(jurix::mem::block(h)->data.get(), nullptr, &n);
      jurix::handles().release<jurix::mem::Block>(h);
      return n;
    };
    EXPECT_EQ(count(), 1);
    // Goes by the id held in the note, which the test never sets itself.
    ASSERT_TRUE((*file)->remove(person.id));
    EXPECT_EQ(count(), 0);
  }
  ::unsetenv("JURIX_DATA");
  fs::remove_all(dir);
}

}  // namespace
