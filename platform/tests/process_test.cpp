// JurixInit, jurix_term and what lives between them: the data directory, settings, threads, the
// console, fault injection and the leak report. Each test runs the library in child processes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/charset.hpp"
#include "core/memory.hpp"
#include "jurixlib.h"
#include "support.hpp"

namespace {

using jurix::test::Child;
using jurix::test::DataDir;
using jurix::test::init_platform;
using jurix::test::jmbcs;

// A final newline adds no empty element: "a\n" gives one line, not two. The tests that count lines
// rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(JurixInit, RefusesUnusableDataDirectoriesWithOneLineSaying) {
  struct Case {
    const char* name;
    // Damages a freshly made directory before the child starts. The table's lambdas capture
    // nothing, which lets them convert to plain function pointers.
    void (*spoil)(const DataDir&);
    // The path the child is given: the directory itself, except for "missing", which points at a
    // name inside it that does not exist.
    std::filesystem::path (*where)(const DataDir&);
    JSTATUS status;
    const char* says;
  } cases[] = {
      {"missing", [](const DataDir&) {}, [](const DataDir& d) { return d.path() / "absent"; },
       JERR_DATA_DIRECTORY, "run `jurixadm init`"},
      {"group-writable", [](const DataDir& d) { ::chmod(d.path().c_str(), 0770); },
       [](const DataDir& d) { return d.path(); }, JERR_DATA_DIRECTORY, "writable by group or others"},
      {"no settings", [](const DataDir& d) { std::filesystem::remove(d.file("jurix.ini")); },
       [](const DataDir& d) { return d.path(); }, JERR_DATA_DIRECTORY, "run `jurixadm init`"},
      {"bad line", [](const DataDir& d) { d.write("jurix.ini", "A=1\n\nno equals sign\n"); },
       [](const DataDir& d) { return d.path(); }, JERR_SETTINGS_FILE, "jurix.ini, line 3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    c.spoil(dir);
    Child child(c.where(dir), [&](Child&) {
      EXPECT_EQ(init_platform(), c.status);
      // A JurixInit that failed must leave the library unusable, not half started.
      EXPECT_EQ(jurix_mq_create("MQ$X", 0, 0), JERR_NOT_INITIALIZED);
      return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    const auto err = lines_of(child.stderr_text());
    // Stops here unless there is exactly one line, since err[0] is read next.
    ASSERT_EQ(err.size(), 1u) << child.stderr_text();
    EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
  }
}

TEST(JurixInit, OncePerProcessAndNothingBeforeIt) {
  // The setting's value itself holds equals signs, so the line must be split at the first one. The
  // umlauts in the directory name make a missing conversion to JMBCS visible.
  DataDir dir("ServerName=CN=Server1/O=Example\n", "dätä");
  Child child(dir.path(), [&](Child&) {
    char buf[300] = {};
    // This entry answers a length and not a status, so before JurixInit it reports an empty path
    // instead of an error.
    EXPECT_EQ(jurix_data_directory(buf), 0);
    EXPECT_EQ(jurix_thread_init(), JERR_NOT_INITIALIZED);
    EXPECT_EQ(jurix_server_name(buf), JERR_NOT_INITIALIZED);
    EXPECT_EQ(jurix_addin_idle(0), 0u);

    EXPECT_EQ(init_platform(), 0);
    EXPECT_EQ(init_platform(), JERR_ALREADY_INITIALIZED);
    const uint16_t n = jurix_data_directory(buf);
    // The string is built from the returned length, so the check covers the count as well as the
    // bytes.
    EXPECT_EQ(std::string(buf, n), jmbcs(dir.path().string())) << "the path is JMBCS";
    EXPECT_EQ(jurix_server_name(buf), 0);
    EXPECT_STREQ(buf, "CN=Server1/O=Example");
    EXPECT_EQ(jurix_post_init(nullptr, 0, 0), 0);
    jurix_term();
    EXPECT_EQ(jurix_thread_init(), JERR_NOT_INITIALIZED);
    // jurix_term does not make room for a second JurixInit. A process gets one successful start,
    // which is why each scenario here runs in a child of its own.
    EXPECT_EQ(init_platform(), JERR_ALREADY_INITIALIZED);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

// Every operation that answers a status refuses to work before JurixInit and after jurix_term:
// a handle opened then would belong to no platform and never be reported or closed.
TEST(JurixInit, OperationsAnswerNotInitialisedOutsideInitAndTerm) {
  DataDir dir;
  // The child opens "names" between its two rounds, so the directory needs the databases of a full
  // init and not just a settings file.
  ASSERT_EQ(jurix::test::jurixadm(dir.path(), {"init"}).exit_code, 0);
  Child child(dir.path(), [&](Child&) {
    const std::string names = jmbcs("names"), formula = jmbcs("Form = \"Server\"");
    // Run once before JurixInit and once after jurix_term with the same arguments; the trace says
    // which round failed.
    auto all_refused = [&](const char* when) {
      SCOPED_TRACE(when);
      JHANDLE h = 7;
      EXPECT_EQ(jurix_db_open(names.c_str(), &h), JERR_NOT_INITIALIZED);
      EXPECT_EQ(jurix_db_create_from_template(names.c_str(), "copy.jdb", 0, 0, 0, &h), JERR_NOT_INITIALIZED);
      EXPECT_EQ(jurix_db_delete("copy.jdb"), JERR_NOT_INITIALIZED);
      uint16_t o = 0;
      EXPECT_EQ(jurix_formula_compile(nullptr, 0, formula.c_str(), static_cast<uint16_t>(formula.size()), &h, &o, &o,
                                      &o, &o, &o, &o),
                JERR_NOT_INITIALIZED);
      EXPECT_EQ(jurix_idtable_create(0, &h), JERR_NOT_INITIALIZED);
      uint16_t count = 0, length = 0;
      EXPECT_EQ(jurix_address_book_list(nullptr, 0x400, &count, &length, &h), JERR_NOT_INITIALIZED);
      EXPECT_EQ(NAMELookup2(nullptr, 0, 1, "$Users", 1, "x", 1, "FullName", &h), JERR_NOT_INITIALIZED);
      EXPECT_EQ(CertStoreDbOpen("certstore.jdb", nullptr, 0, &h), JERR_NOT_INITIALIZED);
      uint32_t context = 0;
      EXPECT_EQ(jurix_idp_context(&context, JURIX_IDP_CONTEXT_CREATE), JERR_NOT_INITIALIZED);
      EXPECT_EQ(jurix_mq_create("MQ$Late", 0, 0), JERR_NOT_INITIALIZED);
      EXPECT_EQ(jurix_stat_update("F", "N", 1, JURIX_STAT_TEXT, "1"), JERR_NOT_INITIALIZED);
      // Null asks for the total alone. It is 0 in the second round too, so jurix_term must also
      // have released the main thread's own entry.
      EXPECT_EQ(jurix_debug_open_handles(nullptr), 0u) << "nothing was opened";
    };
    all_refused("before JurixInit");
    EXPECT_EQ(init_platform(), 0);
    JHANDLE db = 0;
    // Succeeds with the name that was refused a moment ago, which shows that the refusals come
    // from the library's state and not from the arguments.
    EXPECT_EQ(jurix_db_open(names.c_str(), &db), 0);
    jurix_db_close(db);
    jurix_term();
    all_refused("after jurix_term");
    return 0;
  });
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

TEST(Threads, InitAndTermPairUpPerThread) {
  DataDir dir;
  Child child(dir.path(), [&](Child&) {
    EXPECT_EQ(init_platform(), 0);
    uint32_t counts[JURIX_HANDLE_KINDS];
    jurix_debug_open_handles(counts);
    EXPECT_EQ(counts[JURIX_KIND_THREAD], 1u) << "the main thread, from JurixInit";
    // A new thread is unknown to the library until it calls jurix_thread_init, hence the error
    // from a term that comes first.
    std::thread([&] {
      EXPECT_EQ(jurix_thread_term(), JERR_THREAD_NOT_INIT);
      EXPECT_EQ(jurix_thread_init(), 0);
      EXPECT_EQ(jurix_thread_init(), 0);
      jurix_debug_open_handles(counts);
      // The main thread and this one: a second init on the same thread deepens its nesting but
      // adds no entry. Two terms then balance the two inits, and a third is refused.
      EXPECT_EQ(counts[JURIX_KIND_THREAD], 2u);
      EXPECT_EQ(jurix_thread_term(), 0);
      EXPECT_EQ(jurix_thread_term(), 0);
      EXPECT_EQ(jurix_thread_term(), JERR_THREAD_NOT_INIT);
    }).join();
    // Read after the join, so the worker has finished writing to the shared array.
    jurix_debug_open_handles(counts);
    EXPECT_EQ(counts[JURIX_KIND_THREAD], 1u);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(Settings, ReadAsTextAndNumberAndChangesAreSeen) {
  DataDir dir("TOVEK_WEB_HOST=web.example.com\nLong=abcdefghij\nNum=42\nNeg=-7\nBad=12abc\n"
              "City=Köln\n");
  Child child(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform(), 0);
    char buf[64];
    // Names ignore case: the file spells this one in capitals.
    EXPECT_EQ(jurix_env_get_text(jmbcs("tovek_web_host").c_str(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "web.example.com");
    EXPECT_EQ(jurix_env_get_text("Absent", buf, sizeof buf), 0);
    // Five bytes hold four characters and the terminating zero, so abcdefghij is cut to abcd. The
    // answer is still 1, so the caller is not told of the cut.
    EXPECT_EQ(jurix_env_get_text("Long", buf, 5), 1);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(jurix_env_get_text("CITY", buf, sizeof buf), 1);
    // The file is UTF-8, while the value is handed out in JMBCS.
    EXPECT_EQ(std::string(buf), jmbcs("Köln"));
    EXPECT_EQ(jurix_env_get_int("Num"), 42);
    EXPECT_EQ(jurix_env_get_int("Neg"), -7);
    // A value with trailing letters counts as no number at all: the answer is 0, not 12. A caller
    // cannot tell it from an absent setting, which gives 0 as well.
    EXPECT_EQ(jurix_env_get_int("Bad"), 0);
    EXPECT_EQ(jurix_env_get_int("Absent"), 0);
    // The old values must have been read before the parent changes the file, so the parent waits
    // for "ready" and the child for "go".
    self.send("ready");
    self.receive();
    // A change need not show at once; the test grants it 30 ms before the values are read again in
    // the same process.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(jurix_env_get_int("Num"), 43);
    EXPECT_EQ(jurix_env_get_text("Long", buf, sizeof buf), 0);
    return 0;
  });
  ASSERT_EQ(child.expect(), "ready");
  // Written as "num" while the file has "Num": the existing setting must change, as the child asks
  // for it by the old spelling.
  EXPECT_EQ(jurix::test::jurixadm(dir.path(), {"set", "num", "43"}).exit_code, 0);
  EXPECT_EQ(jurix::test::jurixadm(dir.path(), {"unset", "Long"}).exit_code, 0);
  child.tell("go");
  EXPECT_EQ(child.wait(), 0);
}

TEST(FaultInjection, NamedOperationAnswersTheStatusFromTheMomentItIsSet) {
  DataDir dir("JurixFault.JurixInit=300\n");
  Child child(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform(), 300);
    // Replaces the whole file, so the fault on JurixInit disappears as the one on jurix_mq_create
    // arrives.
    dir.write("jurix.ini", "JurixFault.jurix_mq_create=262\n");
    EXPECT_EQ(init_platform(), 0) << "a failed JurixInit can be tried again";
    EXPECT_EQ(jurix_mq_create("MQ$Fault", 0, 0), 262);
    const std::string v = jmbcs("1");
    EXPECT_EQ(jurix_stat_update("F", "N", 1, JURIX_STAT_TEXT, v.c_str()), 0);
    self.send("ready");
    self.receive();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // 0x4105 in the file is read as hexadecimal, while 300 and 262 above are decimal.
    EXPECT_EQ(jurix_stat_update("F", "N", 1, JURIX_STAT_TEXT, v.c_str()), 0x4105);
    // The faulted call above created nothing: had it made the queue, this second create would
    // answer JERR_MQ_EXISTS.
    EXPECT_EQ(jurix_mq_create("MQ$Fault", 0, 0), 0) << "the other fault was removed";
    return 0;
  });
  ASSERT_EQ(child.expect(), "ready");
  dir.write("jurix.ini", "JurixFault.jurix_stat_update=0x4105\n");
  child.tell("go");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Console, LinesAreTranslatedStampedWholeAndRotated) {
  // The 600 writer lines take 98 to 100 bytes each with stamp and newline, close to 60000 in all,
  // so a limit of 20000 forces rotation while the threads are writing.
  DataDir dir("ConsoleLogMaxBytes=20000\n");
  Child child(dir.path(), [&](Child&) {
    EXPECT_EQ(init_platform(), 0);
    // The text is treated as a format: "100%%" becomes "100%", the lone sign in "50% " stays, and
    // of "%%%" the first two make one and the third stays, giving "%%".
    jurix_log_message(jmbcs("Tovek: Grüße 100%% of 50% %%%").c_str(), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < 150; ++i) {
          // The letter follows from the thread's number, so writer 2 fills its line with c. A line
          // made of two writers' pieces can then be recognised.
          const std::string line = "writer " + std::to_string(t) + " line " + std::to_string(i) +
                                   " " + std::string(60, static_cast<char>('a' + t));
          jurix_log_message(jmbcs(line).c_str(), 0);
        }
      });
    for (auto& w : writers) w.join();
    jurix_term();
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)$)");
  // A repeated group keeps its last match, so group 2 is the last of the 60 letters. It is
  // compared with the writer's number further down: 2 must go with 'a' + 2, that is c.
  const std::regex writer(R"(^writer ([0-3]) line \d+ ([a-d]){60}$)");
  const auto err = lines_of(child.stderr_text());
  ASSERT_FALSE(err.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err[0], m, stamped)) << err[0];
  EXPECT_EQ(m[1], "Tovek: Grüße 100% of 50% %%") << "translated back to UTF-8, each %% shown as %";
  // The greeting and 4 times 150 writer lines. Rotation concerns the files alone; stderr must have
  // received them all.
  EXPECT_EQ(err.size(), 601u);

  ASSERT_TRUE(std::filesystem::exists(dir.file("console.log.1"))) << "rotated";
  EXPECT_LE(std::filesystem::file_size(dir.file("console.log")), 20000u);
  for (const char* name : {"console.log.1", "console.log"}) {
    for (const auto& line : lines_of(dir.read(name))) {
      ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
      const std::string text = m[1];
      if (text.rfind("writer", 0) != 0) continue;
      std::smatch w;
      ASSERT_TRUE(std::regex_match(text, w, writer)) << "interleaved: " << line;
      EXPECT_EQ(w[2].str()[0], 'a' + (w[1].str()[0] - '0'));
    }
  }
}

TEST(LeakReport, NamesWhatWasLeftOpenAndNothingWhenAllWasReleased) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "leaked");
    DataDir dir;
    Child child(dir.path(), [&](Child&) {
      EXPECT_EQ(init_platform("/opt/tasks/Leaky"), 0);
      void* ignored;
      JHANDLE line = 0;
      // This default line is deleted at once in both rounds, so the one status line in the report
      // is the line created next.
      jurix_addin_default_status_line(&ignored, &line);
      jurix_status_line_delete(line);
      const JHANDLE status = jurix_status_line_create("Leaky");
      auto memory = jurix::mem::allocate(32);
      EXPECT_EQ(jurix_mq_create("MQ$Leaky", 0, 0), 0);
      JHANDLE queue = 0;
      EXPECT_EQ(jurix_mq_open("MQ$Leaky", 0, &queue), 0);
      std::thread([&] {
        EXPECT_EQ(jurix_thread_init(), 0);
        // In the leaking round the thread ends without its term, and its entry stays behind. That
        // is the "thread 1" of the report; the main thread is not counted there.
        if (release) jurix_thread_term();
      }).join();
      if (release) {
        jurix_status_line_delete(status);
        jurix_mem_free(*memory);
        jurix_mq_close(queue, 0);
        EXPECT_EQ(jurix_debug_open_handles(nullptr), 1u) << "the main thread alone";
      }
      jurix_addin_exit(0);
      // The report is written here, so whatever a round releases has to be released before this
      // call.
      jurix_term();
      return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    const std::string log = dir.read("console.log");
    if (release) {
      EXPECT_EQ(log.find("left open"), std::string::npos) << log;
    } else {
      const auto lines = lines_of(log);
      ASSERT_EQ(lines.size(), 1u) << log;
      EXPECT_NE(lines[0].find("jurix_term: left open: memory 1, queue 1, status line 1, thread 1"),
                std::string::npos)
          << lines[0];
    }
    // Leaking or not, a task that went through jurix_term is no longer listed.
    EXPECT_EQ(jurix::test::jurixadm(dir.path(), {"show", "tasks"}).out, "");
  }
}

}  // namespace
