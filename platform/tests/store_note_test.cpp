// Notes and items through the C interface: typed round trips, the bounds of jurix_item_get_text,
// sealed values, profile notes, copies into another database, and handle checks.

#include <sys/stat.h>

#include <cstring>

#include "store_fixture.hpp"

namespace jurix::test {
namespace {

using store::Item;
using store::kFlagSealed;

// Writes the microseconds with the lowest byte first, whatever the machine's byte order: 258
// becomes 02 01 followed by six zero bytes. The value is made unsigned before the shift so that
// the shift fills with zeros.
JTIME time_of(int64_t micros) {
  JTIME t;
  for (int i = 0; i < 8; ++i) t.bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(micros) >> (8 * i));
  return t;
}

// The same database is open twice: file_ reaches it through the store and db_ through the C
// interface. A test writes through one side and checks through the other, so a mistake in
// translation cannot cancel itself out.
class NoteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    file_ = make_db("app.jdb");
    // A saved note with one item, which most tests open by this ID.
    id_ = add(*file_, {store::make_text("Form", "Memo")});
    db_ = open("app.jdb");
  }
  void TearDown() override {
    // The handle has to be closed before the base class compares the handle counts.
    jurix_db_close(db_);
    file_.reset();
    StoreTest::TearDown();
  }

  // The caller closes the handle; on failure it gets 0 and the test is marked as failed.
  JHANDLE open_note(uint32_t id) {
    JHANDLE n = 0;
    EXPECT_EQ(jurix_note_open(db_, id, 0, &n), 0);
    return n;
  }

  std::shared_ptr<store::DbFile> file_;
  uint32_t id_ = 0;
  JHANDLE db_ = 0;
};

// The values go in through the C interface in JMBCS and are then read twice: in the store, for
// type and exact content, and through a newly opened note, for their text form.
TEST_F(NoteTest, EveryItemTypeSurvivesAnUpdateAndCrossesTheBoundaryTranslated) {
  const std::string text = "Grüße, Ωμέγα, Привет";
  const std::string list[] = {"één", "", "日本"};
  const double number = 2.5;
  const int64_t when = 1'700'000'000'123'456;
  {
    JHANDLE n = open_note(id_);
    std::string jt = jmbcs(text);
    ASSERT_EQ(jurix_item_set_text(n, "Subject", jt.data(), static_cast<uint32_t>(jt.size()), 0), 0);
    ASSERT_EQ(jurix_item_set_number(n, "Count", &number), 0);
    JTIME t = time_of(when);
    ASSERT_EQ(jurix_item_append(n, 4, "Stamp", 5, JURIX_ITEM_TYPE_TIME, &t, 8), 0);
    // A text list is passed as its values with a NUL between them and none after the last. The
    // empty middle value therefore shows as two NULs in a row and must not be lost.
    std::string jl = jmbcs(list[0]) + '\0' + jmbcs(list[1]) + '\0' + jmbcs(list[2]);
    ASSERT_EQ(jurix_item_append(n, 0, "Tags", 4, store::kTypeTextList, jl.data(), static_cast<uint32_t>(jl.size())), 0);
    // A NUL and bytes that are not valid text show that raw data is stored untranslated.
    const char raw[] = {'\0', '\xff', '\x80', 'x'};
    ASSERT_EQ(jurix_item_append(n, 0, "Blob", 4, 7, raw, sizeof raw), 0);
    // The calls above changed only the open note; this one writes it to the database.
    ASSERT_EQ(jurix_note_update(n, 0), 0);
    jurix_note_close(n);
  }
  // The store keeps UTF-8 and the types; the task reads JMBCS back.
  auto stored = file_->load(id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("Subject")->value, text);
  EXPECT_EQ(stored->find("Count")->type, store::kTypeNumber);
  EXPECT_EQ(stored->find("Stamp")->type, store::kTypeTime);
  EXPECT_EQ(store::decode_u64(stored->find("Stamp")->value), static_cast<uint64_t>(when));
  EXPECT_EQ(*store::text_values(*stored->find("Tags")), std::vector<std::string>(std::begin(list), std::end(list)));
  EXPECT_EQ(stored->find("Blob")->value, std::string("\0\xff\x80x", 4));

  // The note is opened again so that the values come from the database and not from the earlier
  // handle.
  JHANDLE n = open_note(id_);
  EXPECT_EQ(get_text(n, "subject"), text) << "item names ignore case";
  EXPECT_EQ(get_text(n, "Count"), "2.5");
  EXPECT_EQ(get_text(n, "Tags"), list[0] + '\0' + list[1] + '\0' + list[2]);
  EXPECT_EQ(get_text(n, "Blob"), "") << "raw bytes have no text";
  JTIME modified{};
  jurix_note_info_get(n, JURIX_NOTE_INFO_MODIFIED, &modified);
  // The test never sets a modification time, so a non-zero one comes from saving.
  EXPECT_NE(store::decode_u64(std::string_view(reinterpret_cast<char*>(modified.bytes), 8)), 0u);
  jurix_note_close(n);
}

// A value is checked when it is appended, so a wrong one is refused before the note is saved.
TEST_F(NoteTest, ItemValuesThatDoNotFitTheirTypeAreRefused) {
  JHANDLE n = open_note(id_);
  char seven[7] = {};
  EXPECT_EQ(jurix_item_append(n, 0, "Stamp", 5, JURIX_ITEM_TYPE_TIME, seven, 7), store::kItemType);
  // The length says 8 but the buffer has 7 bytes, so the empty name has to be refused before the
  // value is read.
  EXPECT_EQ(jurix_item_append(n, 0, "", 0, JURIX_ITEM_TYPE_TIME, seven, 8), JERR_BAD_ARGUMENT);
  EXPECT_EQ(jurix_item_append(n, 0, "Stamp", 5, JURIX_ITEM_TYPE_TIME, nullptr, 8), JERR_BAD_ARGUMENT);
  EXPECT_EQ(jurix_item_set_number(n, "Count", nullptr), JERR_BAD_ARGUMENT);
  jurix_note_close(n);
}

TEST_F(NoteTest, GetTextNeverWritesPastTheBufferAndCutsAtACharacter) {
  {
    JHANDLE n = open_note(id_);
    std::string v = jmbcs("Grüße");  // 7 bytes: G r ü(2) ß(2) e
    ASSERT_EQ(jurix_item_set_text(n, "T", v.data(), static_cast<uint32_t>(v.size()), 0), 0);
    ASSERT_EQ(jurix_item_set_text(n, "Empty", "", 0, 0), 0);
    ASSERT_EQ(jurix_note_update(n, 0), 0);
    jurix_note_close(n);
  }
  JHANDLE n = open_note(id_);
  struct Case {
    uint32_t size;
    uint16_t count;
    std::string text;
  } cases[] = {{1, 0, ""}, {3, 2, "Gr"}, {4, 2, "Gr"}, {5, 4, "Grü"}, {7, 6, "Grüß"}, {8, 7, "Grüße"}, {100, 7, "Grüße"}};
  // The size includes the NUL. Size 4 leaves 3 bytes for text: G and r take two and ü needs two
  // more, so the result is "Gr" with count 2. Size 5 leaves 4 bytes, and ü fits.
  for (const auto& c : cases) {
    char buf[128];
    // The filler marks the bytes the call has not touched, which the loop below checks from the
    // stated size to the end of the buffer.
    std::memset(buf, '#', sizeof buf);
    uint16_t got = jurix_item_get_text(n, "T", buf, c.size);
    EXPECT_EQ(got, c.count) << "size " << c.size;
    EXPECT_EQ(charset::to_utf8(std::string_view(buf, got)), c.text) << "size " << c.size;
    EXPECT_EQ(buf[got], '\0') << "size " << c.size;
    for (size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "written past size " << c.size;
  }
  // With size 0 there is no room even for the NUL, so the first byte has to stay as it was.
  char buf[8] = {'#'};
  EXPECT_EQ(jurix_item_get_text(n, "T", buf, 0), 0);
  EXPECT_EQ(buf[0], '#');
  // Missing item, empty item and null buffer all give 0, so the count alone does not tell a caller
  // which of them it met.
  EXPECT_EQ(jurix_item_get_text(n, "Missing", buf, sizeof buf), 0);
  EXPECT_EQ(jurix_item_get_text(n, "Empty", buf, sizeof buf), 0);
  EXPECT_EQ(jurix_item_get_text(n, "T", nullptr, 100), 0);
  jurix_note_close(n);
}

// The first delete takes effect in the open note at once, which is why the second finds nothing
// although the note was never saved.
TEST_F(NoteTest, DeletingAnAbsentItemAnswers546) {
  JHANDLE n = open_note(id_);
  EXPECT_EQ(jurix_item_delete(n, "Form", 4), 0);
  EXPECT_EQ(jurix_item_delete(n, "Form", 4), JERR_ITEM_NOT_FOUND);
  EXPECT_EQ(get_text(n, "Form"), "");
  jurix_note_close(n);
}

// Follows one sealed value through its life: sealed on disk, hidden in a newly opened note,
// readable after decryption, rewritten, and carried through a save by a handle that never
// decrypted it.
TEST_F(NoteTest, SealedValuesReadAsAbsentUntilTheNoteIsDecrypted) {
  const std::string secret = "s3cr3t-ключ";
  uint32_t id = add(*file_, {store::make_text("Form", "LTPAConfig"), store::make_text("Key", secret, kFlagSealed)});
  struct stat st {};
  ASSERT_EQ(::stat(path("sealing.key").c_str(), &st), 0) << "the key is made on first need";
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Recent writes may still be in the write-ahead log and not yet in the main file, so both are
  // searched.
  for (const char* suffix : {"", "-wal"})
    EXPECT_EQ(slurp(path(std::string("app.jdb") + suffix)).find(secret), std::string::npos) << "plain text in the file";

  JHANDLE n = open_note(id);
  // An undecrypted value gives the same answer as a missing item, not an error.
  EXPECT_EQ(get_text(n, "Key"), "");
  EXPECT_EQ(jurix_note_decrypt(n, 0, nullptr), 0);
  EXPECT_EQ(get_text(n, "Key"), secret);
  // Rewriting a sealed value keeps it sealed, and saving an undecrypted note keeps its value.
  std::string v = jmbcs("new-" + secret);
  // The call passes plain text and asks for no sealing; the item keeps the seal it already had.
  ASSERT_EQ(jurix_item_set_text(n, "Key", v.data(), static_cast<uint32_t>(v.size()), 0), 0);
  ASSERT_EQ(jurix_note_update(n, 0), 0);
  jurix_note_close(n);
  n = open_note(id);
  // The empty result shows that the new value was sealed on saving. The note is left undecrypted
  // on purpose for the save that follows.
  EXPECT_EQ(get_text(n, "Key"), "");
  ASSERT_EQ(jurix_item_set_text(n, "Other", "x", 1, 0), 0);
  ASSERT_EQ(jurix_note_update(n, 0), 0);
  jurix_note_close(n);
  n = open_note(id);
  EXPECT_EQ(jurix_note_decrypt(n, 0, nullptr), 0);
  // The save in between did not know the plain text, so it must have kept the sealed bytes as they
  // were.
  EXPECT_EQ(get_text(n, "Key"), "new-" + secret);
  jurix_note_close(n);
}

TEST_F(NoteTest, ASealedValueUnderAnotherKeyDoesNotDecrypt) {
  uint32_t id = add(*file_, {store::make_text("Key", "secret", kFlagSealed)});
  // Another data directory's key: the value stays sealed and the note stays as it was.
  ASSERT_EQ(::unlink(path("sealing.key").c_str()), 0);
  // With the old key file gone, this makes a new key in the same directory, which cannot open the
  // value sealed above.
  auto other = store::SealKey::of(data_->path(), true);
  ASSERT_TRUE(other);
  JHANDLE n = open_note(id);
  // A wrong key is reported as an error, and the value goes on reading as absent instead of as
  // garbage.
  EXPECT_EQ(jurix_note_decrypt(n, 0, nullptr), store::kDecrypt);
  EXPECT_EQ(get_text(n, "Key"), "");
  jurix_note_close(n);
}

// A profile note is found by its name and an optional user name instead of by an ID. The last
// argument before the output handle says whether to create it when absent.
TEST_F(NoteTest, ProfileNotesAreMadeOnFirstOpenAndFoundAfterwards) {
  const char name[] = "deployProfileNote";
  JHANDLE p = 0;
  // The length leaves out the NUL that sizeof counts.
  EXPECT_EQ(jurix_profile_note_open(db_, name, sizeof name - 1, nullptr, 0, 0, &p), JERR_INVALID_NOTE);
  ASSERT_EQ(jurix_profile_note_open(db_, name, sizeof name - 1, nullptr, 0, 1, &p), 0);
  JNOTEID first = 0;
  jurix_note_info_get(p, JURIX_NOTE_INFO_ID, &first);
  EXPECT_NE(first, 0u) << "made when absent, before any update";
  double one = 1.0;
  ASSERT_EQ(jurix_item_set_number(p, "ForceDeletes", &one), 0);
  ASSERT_EQ(jurix_note_update(p, 0), 0);
  jurix_note_close(p);

  std::string user = jmbcs("CN=Jörg/O=Example");
  JHANDLE q = 0, u = 0;
  // The other spelling must lead to the note saved above, so this call may create a note but must
  // not.
  ASSERT_EQ(jurix_profile_note_open(db_, "DEPLOYPROFILENOTE", sizeof name - 1, nullptr, 0, 1, &q), 0);
  ASSERT_EQ(jurix_profile_note_open(db_, name, sizeof name - 1, user.data(), static_cast<uint16_t>(user.size()), 1, &u), 0);
  JNOTEID again = 0, of_user = 0;
  jurix_note_info_get(q, JURIX_NOTE_INFO_ID, &again);
  jurix_note_info_get(u, JURIX_NOTE_INFO_ID, &of_user);
  EXPECT_EQ(again, first);
  // The value was set and saved through the first handle; 1.0 reads as "1", without a decimal
  // point.
  EXPECT_EQ(get_text(q, "ForceDeletes"), "1");
  EXPECT_NE(of_user, first) << "a user's profile is its own note";
  jurix_note_close(q);
  jurix_note_close(u);
}

// A copy starts with no database. It becomes a new note of the target once it has been given a
// fresh OID, no note ID and the target's handle, and has then been updated.
TEST_F(NoteTest, ACopyBecomesANewNoteOfTheTargetWithTheNewOid) {
  auto target_file = make_db("deploy.jdb");
  JHANDLE target = open("deploy.jdb");
  JHANDLE src = open_note(id_);
  std::string v = jmbcs("Zertifikat für Ö");
  // This change stays in the open note: the copy must take it over, while the stored source must
  // not have it.
  ASSERT_EQ(jurix_item_set_text(src, "FullName", v.data(), static_cast<uint32_t>(v.size()), 0), 0);

  JHANDLE copy = 0;
  ASSERT_EQ(jurix_note_copy(src, &copy), 0);
  EXPECT_EQ(jurix_note_update(copy, 1), store::kNoDatabase) << "a copy is in no database until given one";
  JOID oid{};
  // The target hands out the OID, so the copy's UNID is new there.
  ASSERT_EQ(jurix_db_new_oid(target, &oid), 0);
  jurix_note_info_set(copy, JURIX_NOTE_INFO_OID, &oid);
  // Null clears the note ID, so that the save gives the copy a number of the target's own.
  jurix_note_info_set(copy, JURIX_NOTE_INFO_ID, nullptr);
  // The database is passed as a pointer to its handle, not as the handle itself.
  jurix_note_info_set(copy, JURIX_NOTE_INFO_DB, &target);
  ASSERT_EQ(jurix_note_update(copy, 1), 0);
  JNOTEID new_id = 0;
  JOID saved{};
  jurix_note_info_get(copy, JURIX_NOTE_INFO_ID, &new_id);
  jurix_note_info_get(copy, JURIX_NOTE_INFO_OID, &saved);
  // The first 16 bytes of an OID are the UNID; the rest is not compared.
  EXPECT_EQ(std::memcmp(saved.bytes, oid.bytes, 16), 0) << "the copy has the new UNID";
  jurix_note_close(copy);

  auto in_target = target_file->load(new_id);
  ASSERT_TRUE(in_target);
  EXPECT_EQ(in_target->find("FullName")->value, "Zertifikat für Ö");
  EXPECT_EQ(std::memcmp(in_target->oid.raw.bytes, oid.bytes, 16), 0);
  auto in_source = file_->load(id_);
  ASSERT_TRUE(in_source);
  EXPECT_EQ(in_source->find("FullName"), nullptr) << "the source is not changed by its copy";
  EXPECT_NE(in_source->oid.unid(), in_target->oid.unid());

  // A copy pointed at a handle that is not a live database is not saved anywhere.
  ASSERT_EQ(jurix_note_copy(src, &copy), 0);
  // Keeps the number of the handle that is closed next, because target is soon given a new one.
  JHANDLE stale = target;
  jurix_db_close(target);
  jurix_note_info_set(copy, JURIX_NOTE_INFO_DB, &stale);
  EXPECT_EQ(jurix_note_update(copy, 1), JERR_BAD_HANDLE);
  // Saving the copy with the UNID of a note the target has is refused too.
  target = open("deploy.jdb");
  // This OID already belongs to the first copy, so a save that accepted it would leave two notes
  // with one UNID.
  jurix_note_info_set(copy, JURIX_NOTE_INFO_OID, &oid);
  jurix_note_info_set(copy, JURIX_NOTE_INFO_DB, &target);
  EXPECT_EQ(jurix_note_update(copy, 1), store::kUnidExists);
  jurix_note_close(copy);
  // An open note given to another database is added there: the note that has its ID in the target
  // (the first copy) is not replaced.
  // The check needs the copy to have the source's note ID, which holds when both databases
  // numbered their notes alike.
  if (new_id == id_) {
    JOID fresh{};
    ASSERT_EQ(jurix_db_new_oid(target, &fresh), 0);
    jurix_note_info_set(src, JURIX_NOTE_INFO_OID, &fresh);
    jurix_note_info_set(src, JURIX_NOTE_INFO_DB, &target);
    ASSERT_EQ(jurix_note_update(src, 0), 0);
    JNOTEID moved = 0;
    jurix_note_info_get(src, JURIX_NOTE_INFO_ID, &moved);
    // The moved note gets a new ID, and the open handle reports it. Had it kept its own, it would
    // have replaced the first copy.
    EXPECT_NE(moved, new_id);
    auto kept = target_file->load(new_id);
    ASSERT_TRUE(kept);
    // The ID still leads to the first copy, recognised by its UNID.
    EXPECT_EQ(std::memcmp(kept->oid.raw.bytes, oid.bytes, 16), 0);
  }
  jurix_note_close(src);
  jurix_db_close(target);
}

// A deleted note, an ID never given out and one with the high bit set all give the same status,
// and deleting a second time is an error too.
TEST_F(NoteTest, DeletedNotesAndUnknownIdsAnswer551) {
  EXPECT_EQ(jurix_note_delete(db_, id_, 0x10000200), 0);
  JHANDLE n = 0;
  EXPECT_EQ(jurix_note_open(db_, id_, 0, &n), JERR_INVALID_NOTE);
  EXPECT_EQ(jurix_note_open(db_, 9999, 0, &n), JERR_INVALID_NOTE);
  EXPECT_EQ(jurix_note_open(db_, 0x80000000u | id_, 0, &n), JERR_INVALID_NOTE);
  EXPECT_EQ(jurix_note_delete(db_, id_, 0), JERR_INVALID_NOTE);
  // None of the failed opens wrote to the handle.
  EXPECT_EQ(n, 0u);
}

TEST_F(NoteTest, StaleClosedAndForeignHandlesGiveAStatus) {
  JHANDLE n = open_note(id_);
  jurix_note_close(n);
  jurix_note_close(n);  // a second close is ignored
  char buf[16];
  EXPECT_EQ(jurix_note_update(n, 0), JERR_BAD_HANDLE);
  EXPECT_EQ(jurix_item_set_text(n, "A", "b", 1, 0), JERR_BAD_HANDLE);
  // This function returns a length and not a status, so a closed handle looks like an empty item.
  EXPECT_EQ(jurix_item_get_text(n, "Form", buf, sizeof buf), 0);
  EXPECT_EQ(jurix_note_decrypt(n, 0, nullptr), JERR_BAD_HANDLE);
  // A database handle is not a note, nor a note a database.
  EXPECT_EQ(jurix_note_update(db_, 0), JERR_BAD_HANDLE);
  JHANDLE other = open_note(id_);
  JHANDLE ignored = 0;
  // The handle is open and valid but of the wrong kind, which is refused just like a closed one.
  EXPECT_EQ(jurix_note_open(other, id_, 0, &ignored), JERR_BAD_HANDLE);
  jurix_note_close(other);
  // The second close of a database gives a status; a note opened before it stays usable.
  JHANDLE db2 = open("app.jdb");
  JHANDLE kept = 0;
  ASSERT_EQ(jurix_note_open(db2, id_, 0, &kept), 0);
  EXPECT_EQ(jurix_db_close_ext(db2, 1, 0), 0);
  EXPECT_EQ(jurix_db_close_ext(db2, 1, 0), JERR_BAD_HANDLE);
  // The same database is still open through db_, but that does not revive the closed handle.
  EXPECT_EQ(jurix_note_open(db2, id_, 0, &ignored), JERR_BAD_HANDLE);
  EXPECT_EQ(jurix_item_set_text(kept, "After", "1", 1, 0), 0);
  // The save works after its database handle is closed, so an open note does not depend on the
  // handle it was opened with.
  EXPECT_EQ(jurix_note_update(kept, 0), 0);
  // The note needs its own close; closing the database did not close it, and TearDown would count
  // it.
  jurix_note_close(kept);
}

}  // namespace
}  // namespace jurix::test
