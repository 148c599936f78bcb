// Formulas, searches and ID tables through the C interface, as the task drives them: compile, search
// into an ID table with a callback that reads the match record, walk the table.

#include <atomic>
#include <cstring>
#include <thread>

#include "store_fixture.hpp"

namespace jurix::test {
namespace {

using store::make_text;
using store::make_text_list;

// The context every callback gets through its void pointer. The search helper sets table to a new
// table and frees it before it returns, so a test that passes its own Collected can only use calls
// afterwards.
struct Collected {
  JHANDLE table = 0;
  int calls = 0;
  int stop_at = -1;           // answer kStop on this call
  JHANDLE reopen_db = 0;      // when set, open and close each matched note from inside the callback
};
constexpr JSTATUS kStop = 0x3abc;

JSTATUS collect(void* ctx, const JSEARCHMATCH* m) {
  auto* c = static_cast<Collected*>(ctx);
  // The count before the increment is compared, so stop_at is zero-based: 1 stops on the second
  // call and leaves calls at 2. The default -1 never equals a count. The stop comes before the
  // insert, so the note of that call stays out of the table.
  if (c->calls++ == c->stop_at) return kStop;
  // Answering 0 lets the search go on. The candidate has already been counted, which is how a test
  // can tell reported notes from matched ones.
  if (m->matched != 1) return 0;
  if (c->reopen_db) {
    JHANDLE n = 0;
    // A failed open becomes the callback's answer, ends the search and so shows up as the status
    // the test compares.
    if (JSTATUS s = jurix_note_open(c->reopen_db, m->note_id, 0, &n)) return s;
    jurix_note_close(n);
  }
  return jurix_idtable_insert(c->table, m->note_id, nullptr);
}

class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    file_ = make_db("idpcat.jdb");
    // Two names, so that tests can reach the view by either. Its formula takes in idp_a_ and
    // idp_b_ and leaves out other_, which has another Form.
    view_ = add(*file_, {make_text_list("$TITLE", {"IdP Configurations", "($IdPConfigs)"}),
                         make_text("$Formula", "Form = {IdPConfig}")},
                store::kClassView);
    app_ = add(*file_, {make_text("$TITLE", "Jurix Contacts Application.xml")}, store::kClassDesign);
    // Each of the three documents decides a different condition: idp_a_ meets them all, but with
    // its host in mixed case; idp_b_ fails on IdPState; other_ fails on Form. They are added in
    // the order of the expected lists, which the ascending table scan relies on.
    idp_a_ = add(*file_, {make_text("Form", "IdPConfig"), make_text_list("IdPHostname", {"Web.Example.com", "sso.example.com"}),
                          make_text("IdPState", "1")});
    idp_b_ = add(*file_, {make_text("Form", "IdPConfig"), make_text_list("IdPHostname", {"web.example.com"}),
                          make_text("IdPState", "0")});
    other_ = add(*file_, {make_text("Form", "Memo"), make_text_list("IdPHostname", {"web.example.com"}),
                          make_text("IdPState", "1")});
    db_ = open("idpcat.jdb");
  }
  void TearDown() override {
    // The C handle is closed before the test drops its own reference to the file, and the base
    // class cleans up last.
    jurix_db_close(db_);
    file_.reset();
    StoreTest::TearDown();
  }

  // The caller owns the handle and must free it. One scratch variable serves all six remaining
  // outputs because nothing reads them. The length is cast to 16 bits, so the converted text must
  // stay below 65536 bytes.
  static JHANDLE compile(const std::string& formula) {
    JHANDLE h = 0;
    uint16_t scratch = 0;
    std::string j = jmbcs(formula);
    EXPECT_EQ(jurix_formula_compile(nullptr, 0, j.data(), static_cast<uint16_t>(j.size()), &h, &scratch, &scratch,
                                    &scratch, &scratch, &scratch, &scratch),
              0)
        << formula;
    return h;
  }

  // Searches as the task does and answers the IDs in the table's order.
  std::vector<JNOTEID> search(const std::string& formula, const char* view, uint16_t mask, JSTATUS expect = 0,
                              Collected* c = nullptr) {
    Collected local;
    if (!c) c = &local;
    EXPECT_EQ(jurix_idtable_create(4, &c->table), 0);
    // An empty formula text passes handle 0, with which the search matches every candidate of the
    // class mask.
    JHANDLE f = formula.empty() ? 0 : compile(formula);
    // The table is walked whatever the status was, so a search ended early still answers the IDs
    // collected up to that point.
    EXPECT_EQ(jurix_db_search(db_, f, view, 0, mask, nullptr, collect, c, nullptr), expect);
    jurix_mem_unlock(f);
    jurix_mem_free(f);
    std::vector<JNOTEID> ids;
    JNOTEID id = 0;
    // A first argument of 1 starts at the lowest ID and 0 continues from there; the scan answers 1
    // as long as it delivers an ID.
    for (uint32_t first = 1; jurix_idtable_scan(c->table, first, &id) == 1; first = 0) ids.push_back(id);
    EXPECT_EQ(jurix_idtable_count(c->table), ids.size());
    jurix_idtable_free(c->table);
    return ids;
  }

  std::shared_ptr<store::DbFile> file_;
  uint32_t view_ = 0, app_ = 0, idp_a_ = 0, idp_b_ = 0, other_ = 0;
  JHANDLE db_ = 0;
};

TEST_F(SearchTest, TheCatalogueFormulaThroughItsViewFindsTheEnabledConfiguration) {
  // The host matches only because both sides are lowered: idp_a_ stores "Web.Example.com" and the
  // formula asks for "web.example.com". The line breaks and indentation belong to the input that
  // must compile.
  const std::string f7 =
      "\n        (Form = {IdPConfig})\n        & @IsMember(@LowerCase({web.example.com});@LowerCase(IdPHostname))\n"
      "        & (IdPState = \"1\")\n    ";
  EXPECT_EQ(search(f7, "($IdPConfigs)", 1), std::vector<JNOTEID>{idp_a_});
  EXPECT_EQ(search(f7, nullptr, 1), std::vector<JNOTEID>{idp_a_});
  // The view restricts the candidates: the Memo matches the formula but is not in the view.
  EXPECT_EQ(search("IdPState = \"1\"", "($idpconfigs)", 1), std::vector<JNOTEID>{idp_a_});
  // Without the view the Memo other_ joins the result, which shows that the view and not the
  // formula kept it out above.
  EXPECT_EQ(search("IdPState = \"1\"", nullptr, 1), (std::vector<JNOTEID>{idp_a_, other_}));
  EXPECT_EQ(search("IdPState = \"1\"", "IdP Configurations", 1), std::vector<JNOTEID>{idp_a_}) << "a view's other name";
  // An unknown view is an error with its own status, not merely an empty result.
  EXPECT_EQ(search("@True", "($NoSuchView)", 1, store::kNoSuchView), std::vector<JNOTEID>{});
}

TEST_F(SearchTest, TheClassMaskChoosesTheCandidatesAndEveryCandidateIsReported) {
  EXPECT_EQ(search("", nullptr, JURIX_NOTE_CLASS_DOCUMENT), (std::vector<JNOTEID>{idp_a_, idp_b_, other_}));
  EXPECT_EQ(search("", nullptr, JURIX_NOTE_CLASS_ALL), (std::vector<JNOTEID>{view_, app_, idp_a_, idp_b_, other_}));
  EXPECT_EQ(search("$TITLE = {Jurix Contacts Application.xml}", nullptr, JURIX_NOTE_CLASS_ALL), std::vector<JNOTEID>{app_});
  EXPECT_EQ(search("$TITLE = {Jurix Contacts Application.xml}", nullptr, JURIX_NOTE_CLASS_DOCUMENT), std::vector<JNOTEID>{});
  // The class mask acts before the callback and the formula does not: all three documents reach
  // collect, two of them unmatched, while view_ and app_ are not reported at all.
  Collected c;
  search("Form = {Memo}", nullptr, JURIX_NOTE_CLASS_DOCUMENT, 0, &c);
  EXPECT_EQ(c.calls, 3) << "non-matching candidates are reported with the match byte 0";
  // Profile notes and deleted notes are never candidates.
  JHANDLE p = 0;
  ASSERT_EQ(jurix_profile_note_open(db_, "prof", 4, nullptr, 0, 1, &p), 0);
  jurix_note_close(p);
  ASSERT_EQ(jurix_note_delete(db_, idp_b_, 0), 0);
  EXPECT_EQ(search("", nullptr, JURIX_NOTE_CLASS_ALL), (std::vector<JNOTEID>{view_, app_, idp_a_, other_}));
}

TEST_F(SearchTest, TheCallbacksStatusEndsTheSearchAndIsItsAnswer) {
  Collected c;
  // @True matches everything, so the first call collects idp_a_, the second answers kStop before
  // idp_b_ is inserted, and other_ is never reached.
  c.stop_at = 1;
  EXPECT_EQ(search("@True", nullptr, 1, kStop, &c), std::vector<JNOTEID>{idp_a_});
  EXPECT_EQ(c.calls, 2);
  JHANDLE table = 0;
  // The context pointer is valid here; the missing callback alone is what gets the call refused.
  EXPECT_EQ(jurix_db_search(db_, 0, nullptr, 0, 1, nullptr, nullptr, &table, nullptr), JERR_BAD_ARGUMENT);
}

TEST_F(SearchTest, ALargeDatabaseIsSearchedWhileTheCallbackUsesIt) {
  std::vector<JNOTEID> expected{idp_a_, other_};
  // Every seventh note matches, from i = 0 to 693, which makes 100 matches besides the two from
  // SetUp. With the three documents of SetUp the callback is called 703 times.
  for (int i = 0; i < 700; ++i) {
    uint32_t id = add(*file_, {make_text("Form", i % 7 ? "Filler" : "Memo"), make_text("IdPState", i % 7 ? "0" : "1")});
    if (i % 7 == 0) expected.push_back(id);
  }
  Collected c;
  // The callback now enters the same database handle while the search on it is still running, so
  // the search must not hold anything that a note open waits for.
  c.reopen_db = db_;
  EXPECT_EQ(search("IdPState = {1}", nullptr, 1, 0, &c), expected);
  EXPECT_EQ(c.calls, 703);
}

TEST_F(SearchTest, ThisServersDocumentIsFoundWithItsName) {
  // The task's server document search: @ServerName is the settings' ServerName.
  auto names = make_db("names.jdb");
  uint32_t mine = add(*names, {make_text("Form", "Server"), make_text_list("ServerName", {"cn=server1/o=example"}),
                               make_text("HTTP_AuthView", "($Users)")});
  add(*names, {make_text("Form", "Server"), make_text_list("ServerName", {"CN=Other/O=Example"})});
  // The search helper always uses db_, so the handle is swapped for one on the new database;
  // TearDown closes whichever is there.
  jurix_db_close(db_);
  db_ = open("names");
  const std::string f1 = "  (Form = {Server})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(ServerName))\n";
  EXPECT_EQ(search(f1, nullptr, 1), std::vector<JNOTEID>{mine});
}

TEST_F(SearchTest, SealedValuesAreNotVisibleToFormulas) {
  // The two Memos differ only in the sealed flag, so finding just one of them shows that the flag
  // hides the value.
  uint32_t sealed = add(*file_, {make_text("Form", "Memo"), make_text("Secret", "x", store::kFlagSealed)});
  add(*file_, {make_text("Form", "Memo"), make_text("Secret", "x")});
  auto found = search("Secret = {x}", nullptr, 1);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_NE(found.front(), sealed);
}

TEST_F(SearchTest, ABadFormulaGivesACompileStatusAndNoHandle) {
  // The last case is balanced, 200 parentheses on each side of a 1, so it is refused for its size
  // and not for its syntax.
  struct Case {
    std::string formula;
    JSTATUS status;
  } cases[] = {
      {"Form = ", store::kFormulaSyntax},
      {"(Form = {x}", store::kFormulaSyntax},
      {"@NoSuchFunction(Form)", store::kFormulaFunction},
      {"Form = {IdPConfig", store::kFormulaUnterminated},
      {"Form = \"IdPConfig", store::kFormulaUnterminated},
      {std::string(200, '(') + "1" + std::string(200, ')'), store::kFormulaTooLarge},
  };
  for (const auto& c : cases) {
    // A nonzero start value lets the check below tell a handle that was cleared from one that was
    // left alone.
    JHANDLE h = 0x1234;
    uint16_t scratch = 0x5555;
    std::string j = jmbcs(c.formula);
    EXPECT_EQ(jurix_formula_compile(nullptr, 0, j.data(), static_cast<uint16_t>(j.size()), &h, &scratch, &scratch,
                                    &scratch, &scratch, &scratch, &scratch),
              c.status)
        << c.formula;
    EXPECT_EQ(h, 0u);
  }
  // A memory handle that holds no formula is refused by the search.
  JHANDLE acl = 0;
  ASSERT_EQ(jurix_acl_read(db_, &acl), 0);
  Collected c;
  ASSERT_EQ(jurix_idtable_create(4, &c.table), 0);
  // The ACL handle is a live one with the wrong content, while 0xdead is no handle at all; the
  // search answers them with different statuses.
  EXPECT_EQ(jurix_db_search(db_, acl, nullptr, 0, 1, nullptr, collect, &c, nullptr), store::kNotFormula);
  EXPECT_EQ(jurix_db_search(db_, 0xdead, nullptr, 0, 1, nullptr, collect, &c, nullptr), JERR_BAD_HANDLE);
  jurix_idtable_free(c.table);
  jurix_mem_free(acl);
}

TEST(IdTable, ScansInAscendingOrderFromTheFirstStepOn) {
  JHANDLE t = 0;
  ASSERT_EQ(jurix_idtable_create(4, &t), 0);
  // The IDs go in unsorted and 8 goes in twice. The duplicate is accepted with status 0 but not
  // stored again, hence four IDs from five inserts.
  for (JNOTEID id : {40u, 8u, 0x7fffffffu, 8u, 12u}) ASSERT_EQ(jurix_idtable_insert(t, id, nullptr), 0);
  EXPECT_EQ(jurix_idtable_count(t), 4u);
  std::vector<JNOTEID> seen;
  JNOTEID id = 0;
  for (uint32_t first = 1; jurix_idtable_scan(t, first, &id) == 1; first = 0) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<JNOTEID>{8, 12, 40, 0x7fffffff}));
  EXPECT_EQ(id, 0x7fffffffu) << "the end leaves the last ID";
  EXPECT_EQ(jurix_idtable_scan(t, 0, &id), 0u) << "asking again after the end still ends";
  EXPECT_EQ(jurix_idtable_scan(t, 1, &id), 1u);
  EXPECT_EQ(id, 8u);
  // After the restart 12 would be next, so this 0 comes from the null output pointer and not from
  // reaching the end.
  EXPECT_EQ(jurix_idtable_scan(t, 0, nullptr), 0u);
  jurix_idtable_free(t);
  // The second free is deliberate: a stale handle must be harmless here and in the three calls
  // that follow, of which only the insert reports a status.
  jurix_idtable_free(t);
  EXPECT_EQ(jurix_idtable_insert(t, 1, nullptr), JERR_BAD_HANDLE);
  EXPECT_EQ(jurix_idtable_count(t), 0u);
  EXPECT_EQ(jurix_idtable_scan(t, 1, &id), 0u);
  JHANDLE empty = 0;
  ASSERT_EQ(jurix_idtable_create(4, &empty), 0);
  EXPECT_EQ(jurix_idtable_scan(empty, 1, &id), 0u);
  jurix_idtable_free(empty);
}

TEST_F(SearchTest, ManyThreadsSearchAndUpdateAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        JHANDLE db = 0, note = 0, f = 0, table = 0;
        uint16_t scratch;
        if (jurix_db_open("idpcat", &db) != 0) {
          ++failures;
          continue;
        }
        // Half the threads share one profile note, which the first of them makes.
        std::string name = t % 2 ? std::string("shared") : "worker" + std::to_string(t);
        if (jurix_profile_note_open(db, name.data(), static_cast<uint16_t>(name.size()), nullptr, 0, 1, &note) != 0) ++failures;
        double v = round;
        if (jurix_item_set_number(note, "Round", &v) != 0 || jurix_note_update(note, 0) != 0) ++failures;
        jurix_note_close(note);
        // 18 is the length of the formula text. The table is created only if the compile succeeds.
        if (jurix_formula_compile(nullptr, 0, "Form = {IdPConfig}", 18, &f, &scratch, &scratch, &scratch, &scratch,
                                  &scratch, &scratch) != 0 ||
            jurix_idtable_create(4, &table) != 0)
          ++failures;
        Collected c;
        c.table = table;
        // The view holds idp_a_ and idp_b_ whatever the other threads do; the profile notes
        // written meanwhile must not appear as candidates.
        if (jurix_db_search(db, f, "($IdPConfigs)", 0, 1, nullptr, collect, &c, nullptr) != 0 ||
            jurix_idtable_count(table) != 2)
          ++failures;
        jurix_idtable_free(table);
        jurix_mem_free(f);
        jurix_db_close(db);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto notes = file_->all_notes(false);
  ASSERT_TRUE(notes);
  int shared = 0;
  // Threads 1, 3, 5 and 7 open the shared note 20 times each, and those 80 opens must leave a
  // single note behind.
  for (const auto& n : *notes) shared += n.profile_name == "shared";
  EXPECT_EQ(shared, 1);
}

}  // namespace
}  // namespace jurix::test
