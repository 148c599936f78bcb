// The databases of a new data directory: what the task finds in them through the C interface.

#include "store/seed.hpp"
#include "store_fixture.hpp"

namespace jurix::test {
namespace {

using SeedTest = StoreTest;

// The context is a plain int counter. Answering 0 each time lets the search run through all
// candidates.
JSTATUS count_matches(void* ctx, const JSEARCHMATCH* m) {
  if (m->matched == 1) ++*static_cast<int*>(ctx);
  return 0;
}

// The formula goes to the compiler as it stands, with its length from strlen, so it must be
// NUL-terminated.
int search(JHANDLE db, const char* formula, const char* view, uint16_t mask) {
  JHANDLE f = 0;
  uint16_t s;
  EXPECT_EQ(jurix_formula_compile(nullptr, 0, formula, static_cast<uint16_t>(strlen(formula)), &f, &s, &s, &s, &s, &s, &s), 0);
  int n = 0;
  EXPECT_EQ(jurix_db_search(db, f, view, 0, mask, nullptr, count_matches, &n, nullptr), 0);
  jurix_mem_free(f);
  return n;
}

TEST_F(SeedTest, ANewDataDirectoryHasTheDirectoryTheCatalogueAndTheTemplate) {
  const auto dir = data_->path();
  ASSERT_TRUE(store::make_directory_db(dir, "CN=Server1/O=Example", "server1.example.com"));
  ASSERT_TRUE(store::make_idp_catalogue(dir));
  ASSERT_TRUE(store::make_deploy_template(dir));

  JHANDLE names = open("names"), self = open("server1/example!!"), idpcat = open("idpcat.jdb"), tmpl = open("pernames.jtp");
  EXPECT_EQ(search(names, "  (Form = {Server})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(ServerName))\n", nullptr, 1), 1);
  char a[256], b[256], host[256];
  // Only the host is checked; the buffers a and b are there because the call takes them.
  EXPECT_EQ(JDBDbGetTcpHostName(self, a, 256, b, 256, host, 256), 0);
  EXPECT_STREQ(host, "server1.example.com");
  EXPECT_EQ(search(idpcat, "@True", "($IdPConfigs)", 1), 0) << "the view exists and selects nothing yet";
  EXPECT_EQ(search(tmpl, "($TITLE = {Jurix Contacts Application.xml})", nullptr, JURIX_NOTE_CLASS_ALL), 1);
  // The same formula finds nothing under the document mask, so the note it names is found only
  // when other classes are searched too.
  EXPECT_EQ(search(tmpl, "($TITLE = {Jurix Contacts Application.xml})", nullptr, JURIX_NOTE_CLASS_DOCUMENT), 0);
  for (JHANDLE h : {names, self, idpcat, tmpl}) jurix_db_close(h);

  // A second run keeps what exists.
  auto db = store::DbFile::open(path("names.jdb"));
  ASSERT_TRUE(db);
  // The new title serves as a marker: a second run that rebuilt the file would lose it.
  ASSERT_TRUE((*db)->set_info(store::DbInfo{"Changed", "", "", "", false}));
  // This reference is given up before the second run, and the title is then read through a fresh
  // open.
  db->reset();
  ASSERT_TRUE(store::make_directory_db(dir, "CN=Server1/O=Example", ""));
  db = store::DbFile::open(path("names.jdb"));
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->info()->title, "Changed");
}

}  // namespace
}  // namespace jurix::test
