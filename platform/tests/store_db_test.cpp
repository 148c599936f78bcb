// Databases through the C interface: paths, server handles, template copies, information, ACLs
// and deletion.

#include <cstring>

#include "store/acl_block.hpp"
#include "store_fixture.hpp"

namespace jurix::test {
namespace {

using store::make_text;
using store::make_text_list;

// The directory database covers the cases the server lookup must tell apart: Server1 with an
// address, Mail1 with an address and port, Bare with no address at all, and Mail2, which has a
// Person document instead of a Server document.
class DbTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base class comes first because make_db needs the data directory it creates.
    StoreTest::SetUp();
    names_ = make_db("names.jdb", "Directory");
    add(*names_, {make_text("Form", "Server"), make_text_list("ServerName", {"CN=Server1/O=Example"}),
                  make_text("NetAddress", "server1.example.com")});
    add(*names_, {make_text("Form", "Server"), make_text_list("ServerName", {"CN=Mail1/O=Example"}),
                  make_text("NetAddress", "mail1.example.com:1353")});
    add(*names_, {make_text("Form", "Server"), make_text_list("ServerName", {"CN=Bare/O=Example"})});
    add(*names_, {make_text("Form", "Person"), make_text_list("FullName", {"CN=Mail2/O=Example"})});
  }
  void TearDown() override {
    // The database is let go before the base class drops the data directory it lies in.
    names_.reset();
    StoreTest::TearDown();
  }

  // Opens and closes at once and keeps only the status, so a table of cases leaves no handle for
  // TearDown to count.
  JSTATUS open_status(const std::string& p) {
    JHANDLE h = 0;
    JSTATUS s = jurix_db_open(jmbcs(p).c_str(), &h);
    jurix_db_close(h);
    return s;
  }

  // Stays open beside the handles the tests get from the C interface, so a test can read back what
  // a call really stored.
  std::shared_ptr<store::DbFile> names_;
};

TEST_F(DbTest, PathsResolveInsideTheDataDirectoryOrAbsolutely) {
  std::filesystem::create_directory(path("sub"));
  // Only the file is wanted, so the returned reference is dropped at once.
  make_db("sub/app.jdb").reset();
  // This directory is not the one JURIX_DATA names, so its files are reached only by their
  // absolute path.
  DataDir elsewhere;
  auto abs = store::DbFile::create(elsewhere.file("deploy_Example.jdb"), {}, {});
  ASSERT_TRUE(abs);
  abs->reset();
  data_->write("plain.jdb", "not a database at all, just some text of sufficient length");
  struct Case {
    std::string path;
    JSTATUS status;
  } cases[] = {
      {"names", 0},
      {"NAMES.jdb", store::kDbNotFound},  // file names keep their case
      {"sub/app", 0},
      {"sub/../names.jdb", store::kBadPath},
      {"../data/names.jdb", store::kBadPath},
      {elsewhere.file("deploy_Example.jdb").string(), 0},
      {elsewhere.file("missing.jdb").string(), store::kDbNotFound},
      {"", store::kBadPath},
      {"bad\nname", store::kBadPath},
      {"plain.jdb", store::kDbNotJdb},
      {"sub", store::kDbNotFound},  // "sub" is taken as sub.jdb
      {"CN=Server1/O=Example!!names", 0},
      {"!!names", 0},
  };
  // A ".." is refused even where the path would end inside the data directory, as
  // "sub/../names.jdb" does. A file that exists but is no database answers differently from a
  // missing one.
  for (const auto& c : cases) EXPECT_EQ(open_status(c.path), c.status) << c.path;

  JHANDLE db = open("names");
  char canonical[256], expanded[256];
  ASSERT_EQ(jurix_db_path(db, canonical, expanded), 0);
  // The short name "names" comes back with its extension and relative to the data directory, while
  // the expanded form is the full path in JMBCS.
  EXPECT_STREQ(canonical, "names.jdb");
  EXPECT_EQ(std::string(expanded), jmbcs(path("names.jdb").string()));
  // Both outputs are optional.
  ASSERT_EQ(jurix_db_path(db, nullptr, nullptr), 0);
  // The buffer starts non-empty, so the empty result proves that the call wrote to it.
  char server[256] = "x";
  ASSERT_EQ(jurix_path_server(canonical, nullptr, server, nullptr), 0);
  EXPECT_STREQ(server, "") << "a local database has no server part";
  jurix_db_close(db);
}

// A name ending in "!!" asks for a handle to a server and not to a database. It opens only if a
// Server document in the directory carries that whole name, in abbreviated or canonical form.
TEST_F(DbTest, ServerHandlesResolveOnlyServersWithAServerDocument) {
  struct Case {
    std::string name;
    JSTATUS status;
  } cases[] = {
      {"CN=Mail1/O=Example!!", 0},
      {"mail1/example!!", 0},       // abbreviated, any case
      {"cn=MAIL1/o=example!!", 0},  // canonical, any case
      {"Mail1!!", store::kServerUnknown},  // a part of the name is not the name
      {"CN=Mail2/O=Example!!", store::kServerUnknown},  // a Person document is no server
      {"Unknown/Example!!", store::kServerUnknown},
      {"../names!!", store::kServerUnknown},
      {"names.jdb!!", store::kServerUnknown},
      {"Mail1\\x/Example!!", store::kServerUnknown},
      {"Mail1/Example!!names", store::kRemoteDb},   // another server's databases are not here
      {"Mail1/Example!!x!!", store::kBadPath},      // a name with "!!" in it
      {"Mail1/Example!!!!", store::kBadPath},
  };
  for (const auto& c : cases) EXPECT_EQ(open_status(c.name), c.status) << c.name;

  JHANDLE mail = open("mail1/example!!");
  char canonical[256], srv[256], a[256] = {}, b[256] = {}, host[256] = {};
  ASSERT_EQ(jurix_db_path(mail, canonical, nullptr), 0);
  // The handle was opened as "mail1/example!!", but the path gives the name as the Server document
  // spells it.
  EXPECT_STREQ(canonical, "CN=Mail1/O=Example!!");
  ASSERT_EQ(jurix_path_server(canonical, nullptr, srv, nullptr), 0);
  EXPECT_STREQ(srv, "CN=Mail1/O=Example");
  ASSERT_EQ(JDBDbGetTcpHostName(mail, a, 256, b, 256, host, 256), 0);
  EXPECT_STREQ(a, "CN=Mail1/O=Example");
  EXPECT_STREQ(host, "mail1.example.com:1353");
  // The address is 22 characters and needs 23 bytes with its NUL, so a 10-byte buffer gets an
  // error and not a shortened host name that would point elsewhere.
  EXPECT_EQ(JDBDbGetTcpHostName(mail, a, 256, b, 256, host, 10), JERR_BUFFER_TOO_SMALL);
  // A server handle has no notes.
  JHANDLE note = 0, table = 0;
  EXPECT_EQ(jurix_note_open(mail, 1, 0, &note), store::kServerHandle);
  char info[JURIX_DBINFO_SIZE];
  EXPECT_EQ(jurix_db_info_get(mail, info), store::kServerHandle);
  // The search gets a real table, so that the refusal can only come from the handle.
  ASSERT_EQ(jurix_idtable_create(4, &table), 0);
  EXPECT_EQ(jurix_db_search(mail, 0, nullptr, 0, 1, nullptr, [](void*, const JSEARCHMATCH*) -> JSTATUS { return 0; },
                            &table, nullptr),
            store::kServerHandle);
  jurix_idtable_free(table);
  jurix_db_close(mail);

  // The Server document alone is enough to open the handle; the absent address matters only when
  // it is asked for.
  JHANDLE bare = open("Bare/Example!!");
  EXPECT_EQ(JDBDbGetTcpHostName(bare, a, 256, b, 256, host, 256), store::kNoNetAddress);
  jurix_db_close(bare);
  // A local database answers with this server's address.
  JHANDLE local = open("names");
  ASSERT_EQ(JDBDbGetTcpHostName(local, a, 256, b, 256, host, 256), 0);
  // The expected host is the NetAddress in Server1's document, which has no port.
  EXPECT_STREQ(host, "server1.example.com");
  jurix_db_close(local);
}

// The template holds one design note, one view, one document and one deleted note. The copy has to
// keep the first three with their IDs, classes and items, while each note and the database itself
// get a new identity.
TEST_F(DbTest, ATemplateCopyHasEveryNoteUnderFreshIdentities) {
  auto tmpl = make_db("pernames.jtp", "Contacts Template");
  uint32_t design = add(*tmpl, {make_text("$TITLE", "Jurix Contacts Application.xml")}, store::kClassDesign);
  add(*tmpl, {make_text_list("$TITLE", {"($IdPConfigs)"}), make_text("$Formula", "Form = {IdPConfig}")}, store::kClassView);
  uint32_t doc = add(*tmpl, {make_text("Form", "Memo"), make_text("Body", "ünïcode"),
                             make_text("Secret", "kept sealed", store::kFlagSealed)});
  uint32_t gone = add(*tmpl, {make_text("Form", "Memo")});
  ASSERT_TRUE(tmpl->remove(gone));
  // Notes and information are read before the copy is made, as the reference that the copy is
  // compared with.
  auto tmpl_notes = tmpl->all_notes(false);
  auto tmpl_info = tmpl->info();
  ASSERT_TRUE(tmpl_notes && tmpl_info);

  DataDir tmp;
  const std::string target = tmp.file("deploy_Example.jdb").string();
  JHANDLE db = 0;
  ASSERT_EQ(jurix_db_create_from_template("pernames.jtp", jmbcs(target).c_str(), 0x7ffe, 0, 0x840000, &db), 0);
  auto copy = store::DbFile::open(target);
  ASSERT_TRUE(copy);
  auto notes = (*copy)->all_notes(false);
  auto info = (*copy)->info();
  ASSERT_TRUE(notes && info);
  // Four notes were added and one was removed, which leaves three; the loop below also relies on
  // both lists having the same length and order.
  ASSERT_EQ(notes->size(), 3u) << "every live note, design included; no deleted stub";
  for (size_t i = 0; i < notes->size(); ++i) {
    // Note IDs carry over although UNIDs do not, which is why the template's doc and design IDs
    // can open notes in the copy further down.
    EXPECT_EQ((*notes)[i].id, (*tmpl_notes)[i].id);
    EXPECT_EQ((*notes)[i].note_class, (*tmpl_notes)[i].note_class);
    EXPECT_NE((*notes)[i].oid.unid(), (*tmpl_notes)[i].oid.unid()) << "fresh UNID";
    EXPECT_EQ((*notes)[i].items.size(), (*tmpl_notes)[i].items.size());
  }
  EXPECT_EQ(info->title, "Contacts Template");
  EXPECT_NE(info->identity, tmpl_info->identity);
  // A database made from a template is an ordinary one, even though its title is taken over.
  EXPECT_FALSE(info->is_template);

  // The copied sealed value still decrypts; the design note is found with the design class.
  JHANDLE n = 0;
  ASSERT_EQ(jurix_note_open(db, doc, 0, &n), 0);
  EXPECT_EQ(get_text(n, "Body"), "ünïcode");
  // The copy lies outside the data directory, and its sealed value must still open there.
  ASSERT_EQ(jurix_note_decrypt(n, 0, nullptr), 0);
  EXPECT_EQ(get_text(n, "Secret"), "kept sealed");
  jurix_note_close(n);
  ASSERT_EQ(jurix_note_open(db, design, 0, &n), 0);
  uint16_t cls = 0;
  jurix_note_info_get(n, JURIX_NOTE_INFO_CLASS, &cls);
  EXPECT_EQ(cls, store::kClassDesign);
  jurix_note_close(n);
  // Drops the test's own reference; the handle db keeps the new database open during the next
  // calls.
  copy->reset();

  JHANDLE again = 0;
  // An existing target is never overwritten.
  EXPECT_EQ(jurix_db_create_from_template("pernames.jtp", jmbcs(target).c_str(), 0x7ffe, 0, 0x840000, &again),
            store::kDbExists);
  EXPECT_EQ(jurix_db_create_from_template("missing.jtp", jmbcs(tmp.file("x.jdb").string()).c_str(), 0, 0, 0, &again),
            store::kDbNotFound);
  // The template is looked up before anything is left on disk, so a failed call leaves no empty
  // database behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("x.jdb")));
  EXPECT_EQ(jurix_db_create_from_template("pernames.jtp", "Mail1/Example!!", 0, 0, 0, &again), store::kServerHandle);
  // None of the three refused calls has touched the output handle.
  EXPECT_EQ(again, 0u);
  jurix_db_close(db);
}

TEST_F(DbTest, TheTitleIsFieldZeroOfTheInformationBuffer) {
  JHANDLE db = open("names");
  char info[JURIX_DBINFO_SIZE] = {};
  ASSERT_EQ(jurix_db_info_get(db, info), 0);
  // The title is a NUL-terminated string at the very start of the buffer, so the buffer itself can
  // be read as the title.
  EXPECT_STREQ(info, "Directory");
  jurix_db_info_modify(info, JURIX_DBINFO_TITLE, jmbcs("Déploy DB").c_str());
  // The modify call changes only the caller's buffer; the database has the new title after this
  // call.
  ASSERT_EQ(jurix_db_info_set(db, info), 0);
  auto stored = names_->info();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Déploy DB");

  // A title longer than the buffer is cut whole characters first, within the 128 bytes.
  std::string long_title(126, 'x');
  long_title += "é";  // bytes 126 and 127: the é cannot be complete with the NUL
  // Non-zero filler makes sure that the length measured below does not rest on zeros left in the
  // buffer.
  std::memset(info, 0x55, sizeof info);
  ASSERT_EQ(jurix_db_info_get(db, info), 0);
  jurix_db_info_modify(info, JURIX_DBINFO_TITLE, jmbcs(long_title).c_str());
  // 126 letters, two bytes for the é and the NUL make 129 bytes, one more than fits. Cutting after
  // 127 bytes would leave half a character, so the whole é goes and 126 remain.
  EXPECT_EQ(std::strlen(info), 126u);
  ASSERT_EQ(jurix_db_info_set(db, info), 0);
  stored = names_->info();
  EXPECT_EQ(stored->title, std::string(126, 'x'));
  jurix_db_close(db);
}

TEST_F(DbTest, AnAclEntryIsChangedInTheHandleAndStored) {
  // The order matters: the checks below expect the default entry at index 0 and the administrator
  // at index 1.
  ASSERT_TRUE(names_->set_acl({{"-Default-", store::kManager, 0}, {"CN=Admin/O=Example", store::kManager, 0}}));
  JHANDLE db = open("names");
  JHANDLE acl = 0;
  ASSERT_EQ(jurix_acl_read(db, &acl), 0);
  // The task's change: the default entry becomes a reader.
  ASSERT_EQ(jurix_acl_update_entry(acl, nullptr, 2, nullptr, 2, nullptr, 0), 0);
  // A null name means the default entry. The flags say what to change: 2 takes the level argument
  // and 1 takes the new name.
  EXPECT_EQ(jurix_acl_update_entry(acl, "CN=Nobody/O=Example", 2, nullptr, 2, nullptr, 0), store::kAclNoEntry);
  EXPECT_EQ(jurix_acl_update_entry(acl, nullptr, 2, nullptr, 9, nullptr, 0), store::kAclLevel);
  // Both names are compared without case: "cn=admin/o=example" finds the administrator, and
  // renaming it to "-default-" collides with the default entry.
  EXPECT_EQ(jurix_acl_update_entry(acl, "cn=admin/o=example", 1, "-default-", 0, nullptr, 0), store::kAclDuplicate);
  // Until this call the change exists only in the ACL handle.
  ASSERT_EQ(jurix_acl_store(db, acl, 0, 0), 0);
  // Storing does not take the ACL over, so the caller still has to unlock and free it.
  jurix_mem_unlock(acl);
  jurix_mem_free(acl);
  auto entries = names_->acl();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].level, store::kReader);
  EXPECT_EQ((*entries)[1].level, store::kManager) << "a refused change changes nothing";
  EXPECT_EQ(jurix_acl_store(db, acl, 0, 0), JERR_BAD_HANDLE) << "a freed ACL";
  // A memory handle that holds something else is not an ACL.
  JHANDLE f = 0;
  uint16_t scratch;
  // A compiled formula serves as a valid memory handle with other contents, which must give a
  // different status from a freed one.
  ASSERT_EQ(jurix_formula_compile(nullptr, 0, "@True", 5, &f, &scratch, &scratch, &scratch, &scratch, &scratch, &scratch), 0);
  EXPECT_EQ(jurix_acl_update_entry(f, nullptr, 2, nullptr, 2, nullptr, 0), store::kNotAcl);
  EXPECT_EQ(jurix_acl_store(db, f, 0, 0), store::kNotAcl);
  jurix_mem_free(f);
  jurix_db_close(db);
}

TEST_F(DbTest, OnlyAClosedDatabaseIsDeleted) {
  // The creating reference is dropped, so the handle opened next is what keeps the database in
  // use.
  make_db("scratch.jdb").reset();
  JHANDLE db = open("scratch");
  // The refusal must leave the file intact, because the same name is deleted successfully once the
  // handle is closed.
  EXPECT_EQ(jurix_db_delete("scratch"), store::kDbInUse);
  jurix_db_close(db);
  EXPECT_EQ(jurix_db_delete("scratch"), 0);
  EXPECT_FALSE(std::filesystem::exists(path("scratch.jdb")));
  EXPECT_EQ(jurix_db_delete("scratch"), store::kDbNotFound);
  data_->write("notes.txt", "a file that is not a database, long enough to have a header");
  // The extension given is kept, so this finds notes.txt and not a .jdb file. The content is
  // checked before deletion, and a file that is no database stays on disk.
  EXPECT_EQ(jurix_db_delete("notes.txt"), store::kDbNotJdb);
  EXPECT_TRUE(std::filesystem::exists(path("notes.txt")));
}

}  // namespace
}  // namespace jurix::test
