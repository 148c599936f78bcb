#include "japi/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"

namespace tovek::japi::database {
namespace {

class DatabaseTest : public test::PlatformTest {
 protected:
  // A fresh database of the test's own, made from the directory template.
  Database fresh(const std::string& name) {
    const std::string path = (test::platform_data_dir() / (name + ".jdb")).string();
    jurix_db_delete(string_to_jmbcs(path).c_str());
    auto db = create_database_from_template("pernames.jtp", path, 32766, 0, 0x840000);
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : Database(0, path);
  }
};

TEST_F(DatabaseTest, ItemsRoundTripThroughTranslation) {
  Database db = fresh("h8_items");
  ASSERT_NE(db.handle(), 0u);
  EXPECT_EQ(db.debug(), "Database(" + std::to_string(db.handle()) + ", \"" + db.path() + "\")");
  auto note = open_profile_note(db, "h8Profile", std::nullopt);
  ASSERT_TRUE(note) << note.error().text();
  char buffer[257];

  ASSERT_TRUE(set_text_item_utflagged(*note, "Title", "Grüße aus Köln"));
  EXPECT_EQ(get_text_item(*note, "Title", buffer).value(), "Grüße aus Köln");
  // Absent and empty items read as the empty text; deleting an absent item is no error.
  EXPECT_EQ(get_text_item(*note, "Nothing", buffer).value(), "");
  ASSERT_TRUE(set_text_item(*note, "Empty", "", 0));
  EXPECT_EQ(get_text_item(*note, "Empty", buffer).value(), "");
  EXPECT_TRUE(delete_item(*note, "Nothing"));
  EXPECT_TRUE(delete_item(*note, "Title"));
  EXPECT_EQ(get_text_item(*note, "Title", buffer).value(), "");

  EXPECT_TRUE(set_number_item(*note, "ForceDeletes", 1.0));
  const uint8_t time[8] = {1, 2, 3, 4, 5, 6, 0, 0};
  EXPECT_TRUE(append_time_item(*note, "$dtLinksUpdate", 4, time));
  // A small buffer is never overrun: the text comes back cut, not read beyond.
  ASSERT_TRUE(set_text_item_utflagged(*note, "Long", std::string(100, 'x')));
  char small[8];
  auto cut = get_text_item(*note, "Long", small);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), sizeof small);
  EXPECT_TRUE(set_database_title(db, "Deploy DB"));
  note->close();
  ASSERT_TRUE(delete_database(std::move(db)));
}

TEST_F(DatabaseTest, SearchWalksTheMatchesOnceAndEnds) {
  Database db = fresh("h8_search");
  ASSERT_NE(db.handle(), 0u);
  // The template holds a design note that only the class mask 0x7fff reaches.
  auto formula = compile_formula("($TITLE = {Jurix Contacts Application.xml})");
  ASSERT_TRUE(formula) << formula.error().text();
  auto table = search_database(db, std::move(*formula), std::nullopt, 0, 0x7fff);
  ASSERT_TRUE(table) << table.error().text();
  IdTableIter it(*table);
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());  // asking again after the end stays at the end
  auto note = open_note(db, *first, 0);
  EXPECT_TRUE(note) << note.error().text();

  // No match: the walk ends at once.
  auto none = compile_formula("(Form = {NoSuchForm})");
  ASSERT_TRUE(none);
  auto empty = search_database(db, std::move(*none), std::nullopt, 0, 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(IdTableIter(*empty).next());
}

TEST_F(DatabaseTest, FailuresReleaseWhatWasTaken) {
  EXPECT_FALSE(open_database("no/such/database.jdb"));
  auto bad = compile_formula("(Form = {unterminated");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().fullcode, 0);

  Database db = fresh("h8_faults");
  ASSERT_NE(db.handle(), 0u);
  {
    test::Fault fault("jurix_db_search", "0x0102");
    auto formula = compile_formula("@True");
    ASSERT_TRUE(formula);
    auto table = search_database(db, std::move(*formula), std::nullopt, 0, 1);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().fullcode, 0x0102);
    // The fixture checks that neither the formula nor the table is left open.
  }
  {
    test::Fault fault("jurix_db_info_get", "0x0102");
    auto r = set_database_title(db, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Error getting database info.");
  }
  {
    auto note = open_profile_note(db, "h8Profile", std::string("CN=Jörg Müller/O=Bäckerei"));
    ASSERT_TRUE(note) << note.error().text();
    test::Fault fault("jurix_note_update", "0x0102");
    auto copy = create_note(*note, db);
    ASSERT_FALSE(copy);  // and the copy is closed: the fixture sees no open note
  }
  {
    test::LogCapture log;
    test::Fault fault("jurix_db_close_ext", "0x0102");
    const uint32_t handle = db.handle();
    const std::string path = db.path();
    close_database(std::move(db));
    EXPECT_TRUE(log.has("WARN tovek::japi::database: Error(258) closing database(" +
                        std::to_string(handle) + "): " + path));
    jurix_db_close(handle);  // the injected failure left it open on the platform's side
  }
  jurix_db_delete(string_to_jmbcs((test::platform_data_dir() / "h8_faults.jdb").string()).c_str());
}

TEST(PlatformMemory, ReleasesOnceAndUnlocksFirst) {
  test::platform_data_dir();
  // A handle the platform does not know: locking fails, and releasing it is harmless.
  PlatformMemory none(0, true);
  EXPECT_EQ(none.lock(), nullptr);
  none.release();
  none.release();
  EXPECT_EQ(none.handle(), 0u);
  PlatformMemory moved = std::move(none);
  EXPECT_FALSE(moved.owned());
}

}  // namespace
}  // namespace tovek::japi::database
