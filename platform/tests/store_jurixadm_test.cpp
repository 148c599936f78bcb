// jurixadm's database verbs, run as a process against a data directory the store filled.

#include "store_fixture.hpp"

namespace jurix::test {
namespace {

using store::make_text;
using AdmDbTest = StoreTest;

// The listing goes into subdirectories, takes both .jdb and .jtp files and shows each path
// relative to the data directory.
TEST_F(AdmDbTest, DbListShowsTheDatabasesWithTheirTitles) {
  // Each database is closed before the tool runs, so the process reads finished files.
  make_db("names.jdb", "Directory").reset();
  std::filesystem::create_directory(path("apps"));
  make_db("apps/pernames.jtp", "Contacts Template").reset();
  data_->write("broken.jdb", "this file is no database but has the extension of one");
  data_->write("readme.txt", "not listed");
  test::Run r = jurixadm(data_->path(), {"db", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("names.jdb  Directory\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("apps/pernames.jtp  Contacts Template\n"), std::string::npos) << r.out;
  // A file with the right extension that cannot be opened still gets a line, with a remark in
  // brackets in place of the title, and does not make the whole listing fail.
  EXPECT_NE(r.out.find("broken.jdb  ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("readme"), std::string::npos) << r.out;
}

TEST_F(AdmDbTest, DbDumpShowsEveryNoteTypedAndSealedValuesHidden) {
  auto db = make_db("names.jdb", "Directory");
  // The values are chosen for their printed form: a list with quotes inside a value, a number
  // without a decimal part, time 0 as the start of 1970, and a sealed text.
  uint32_t server = add(*db, {make_text("Form", "Server"), store::make_text_list("ServerName", {"CN=Server1/O=Example", "Zürich \"HQ\""}),
                              store::make_number("Port", 1352), store::make_time("Since", 0),
                              make_text("Secret", "do-not-show", store::kFlagSealed)});
  uint32_t gone = add(*db, {make_text("Form", "Memo")});
  // The removed note stays behind as a stub, which the dump has to show with its ID and the word
  // "deleted".
  ASSERT_TRUE(db->remove(gone));
  add(*db, {make_text("$TITLE", "($IdPConfigs)"), make_text("$Formula", "Form = {IdPConfig}\n")}, store::kClassView);
  db.reset();
  test::Run r = jurixadm(data_->path(), {"db", "dump", "names"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each fragment is searched for on its own, so the order of the output and the UNIDs, which
  // differ on every run, do not matter. Quotes and line breaks inside values are expected in
  // escaped form, which keeps each item on one line.
  for (const std::string& line : {
           std::string("database names\n  title \"Directory\"\n"),
           std::string("  acl \"-Default-\" author (3)\n"),
           "note " + std::to_string(server) + " document unid ",
           std::string("  Form: text \"Server\"\n"),
           std::string("  ServerName: text list [\"CN=Server1/O=Example\", \"Zürich \\\"HQ\\\"\"]\n"),
           std::string("  Port: number 1352\n"),
           std::string("  Since: time 1970-01-01T00:00:00Z\n"),
           std::string("  Secret sealed: <sealed>\n"),
           "note " + std::to_string(gone) + " document unid ",
           std::string("  $Formula: text \"Form = {IdPConfig}\\n\"\n"),
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  // The sealed text must not appear anywhere in the output, not just be absent from its own line.
  EXPECT_EQ(r.out.find("do-not-show"), std::string::npos);
  EXPECT_NE(r.out.find(" deleted "), std::string::npos);

  test::Run missing = jurixadm(data_->path(), {"db", "dump", "nothere"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("cannot dump nothere"), std::string::npos) << missing.err;
  // The tool refuses a path that climbs out of the data directory, as the C interface does.
  test::Run escape = jurixadm(data_->path(), {"db", "dump", "../names"});
  EXPECT_NE(escape.exit_code, 0);
  test::Run bare = jurixadm(data_->path(), {"db"});
  // A verb without its subcommand is a usage error with its own exit code, 2.
  EXPECT_EQ(bare.exit_code, 2);
}

}  // namespace
}  // namespace jurix::test
