// The deploy database: safe file names, the builder against the stand-in directory, and the choice
// of the file under DEPLOY_LOCK, including builds that outlive their request or are cut short.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "http/app_fixture.hpp"
#include "http/deploy_builder.hpp"
#include "http/deploy_jdb.hpp"
#include "http/deploy_lock.hpp"
#include "http/deploy_paths.hpp"
#include "http/session/session_app.hpp"
#include "support/log_capture.hpp"
#include "pelmar/platform_fixture.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "support/platform_env.hpp"
#include "support/temp_dir.hpp"

namespace tovek::http::deploy_jdb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using japi::JResult;

// Letters, digits, space, underscore, dot and hyphen pass through; other bytes become a percent
// sign and two upper-case hex digits. The work is done per byte, not per character, so the two
// UTF-8 bytes of "ä" give %C3%A4. The percent sign is encoded too, so a name that already holds
// "%2F" cannot end up with the same file as one that holds a slash.
TEST(DeployFileName, KeepsTheSafeBytesAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"Acme", "deploy_Acme.jdb"},
      {"Acme Corp_1.2-x", "deploy_Acme Corp_1.2-x.jdb"},
      {"a/b", "deploy_a%2Fb.jdb"},
      {"..\\x", "deploy_..%5Cx.jdb"},
      {"..", "deploy_...jdb"},
      {"Bäckerei", "deploy_B%C3%A4ckerei.jdb"},
      {"a\nb\x7f", "deploy_a%0Ab%7F.jdb"},
      {"100%", "deploy_100%25.jdb"},
      {"x}) | (Type = {Certifier", "deploy_x%7D%29 %7C %28Type %3D %7BCertifier.jdb"},
  };
  for (const auto& [org, name] : cases) {
    auto made = deploy_file_name(org);
    ASSERT_TRUE(made) << org;
    EXPECT_EQ(*made, name);
    // A path equals its own filename() only when it has no directory part, so a separator that
    // slipped through unencoded would fail here.
    EXPECT_EQ(fs::path(*made).filename(), fs::path(*made)) << "stays in its directory";
    EXPECT_TRUE(is_deploy_file(*made)) << "start-up finds it";
  }
  // Two names are refused instead of encoded: the empty one and the single dot. The double dot
  // above is accepted, since between "deploy_" and ".jdb" it is just part of a longer name.
  EXPECT_FALSE(deploy_file_name(""));
  EXPECT_FALSE(deploy_file_name("."));
}

// The builder against the stand-in's directory and template.
class DeployBuilderTest : public test::PlatformTest {
 protected:
  // The directory holds one certifier of Acme, a cross certificate for Partner issued by Acme, and
  // the unrelated Other. A build for Acme therefore has to copy exactly two documents, and Other
  // shows whether the selection is too wide.
  static void SetUpTestSuite() {
    admin_once("deploy certifiers", {{"certifier", "add", "--org", "Acme"},
                                     {"certifier", "add", "--org", "Partner", "--cross", "--issued-by", "Acme"},
                                     {"certifier", "add", "--org", "Other"}});
  }
  // `jurixadm db dump` of a database file.
  static std::string dump(const fs::path& path) {
    auto r = test::adm({"db", "dump", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one byte after each hit, not after the whole match, so overlapping
    // occurrences would count separately.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  test::TempDir tmp_;
};

TEST_F(DeployBuilderTest, CopiesTheOrganisationsCertificatesWithEveryTrustLink) {
  const fs::path path = tmp_ / "deploy_Acme.jdb";
  test::LogCapture log;
  auto built = create_deploy_db("Acme", path.string());
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_TRUE(fs::exists(path));
  const std::string d = dump(path);
  EXPECT_NE(d.find("title \"Deploy DB\""), std::string::npos) << d;
  EXPECT_EQ(d.find("Jurix Contacts Application.xml"), std::string::npos) << "the composite app is gone";
  EXPECT_NE(d.find("FullName: text \"O=Acme\""), std::string::npos) << d;
  EXPECT_NE(d.find("FullName: text \"O=Partner\""), std::string::npos);
  EXPECT_EQ(d.find("O=Other"), std::string::npos);
  // The item is expected once per copied document: one for Acme's certifier and one for the cross
  // certificate to Partner.
  EXPECT_EQ(count(d, "ServerCopyModTime summary: time "), 2u) << d;

  // Each copy names its source, and every copy is a trust link of the profile. The dump shows a
  // UNID byte by byte; the items hold the platform's text form of it.
  auto as_text = [](const std::string& hex) {
    uint8_t bytes[16];
    // Each pair of hex digits makes one byte: i = 0 reads characters 0 and 1, i = 15 reads 30 and
    // 31, the last of the 32 digits that the pattern below captures.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return japi::unid_to_text(bytes);
  };
  // `sources` gets the directory documents that a copy refers to, `copies` the documents in the
  // new database, and `links` the entries of its trust list. `copies` and `links` are both kept in
  // the platform's text form, so they can be compared directly; `sources` keeps the dump's hex and
  // is only counted.
  std::set<std::string> sources, copies, links;
  // The Form line must follow the note's header line directly. [^\n]* keeps the rest of the header
  // on its own line, so a UNID cannot be paired with the form of a later note.
  const std::regex source_doc("note \\d+ document unid ([0-9A-F]{32})[^\n]*\n  Form: text \"(Certifier|CrossCertificate)\"");
  // The dump needs a named string: the regex iterators point into it and would dangle if they were
  // given a temporary. The same holds for `listed` below.
  const std::string directory = dump(test::platform_data_dir() / "names.jdb");
  for (std::sregex_iterator it(directory.begin(), directory.end(), source_doc), end; it != end; ++it)
    if (d.find("ServerCopyUnid summary: text \"" + as_text((*it)[1]) + "\"") != std::string::npos)
      sources.insert((*it)[1]);
  for (std::sregex_iterator it(d.begin(), d.end(), source_doc), end; it != end; ++it) copies.insert(as_text((*it)[1]));
  std::smatch list;
  // The captured group ends at the first closing bracket, so UNIDs from items further down the
  // dump are not taken for trust links.
  ASSERT_TRUE(std::regex_search(d, list, std::regex("\\$TrustLinkIds summary: text list \\[([^\\]]*)\\]"))) << d;
  const std::string listed = list[1];
  const std::regex unid("[0-9A-F]{32}");
  for (std::sregex_iterator it(listed.begin(), listed.end(), unid), end; it != end; ++it)
    links.insert(it->str());
  EXPECT_EQ(sources.size(), 2u) << "each copy carries the UNID of an Acme document";
  EXPECT_EQ(copies.size(), 2u);
  // Equality works in both directions: a copy missing from the trust list fails, and so does a
  // link to something that is not a copy.
  EXPECT_EQ(links, copies);
  EXPECT_NE(d.find("EnableTFL summary: number 1"), std::string::npos) << d;
  EXPECT_NE(d.find("ForceDeletes summary: number 1"), std::string::npos);
  EXPECT_EQ(d.find("EnableBearerAuth"), std::string::npos);
  EXPECT_NE(d.find("$dtLinksUpdate summary: time "), std::string::npos);
  EXPECT_TRUE(log.has("TRACE tovek::http::deploy_jdb: Found 1 composite app to delete."));
  EXPECT_TRUE(log.has("TRACE tovek::http::deploy_jdb: Found 2 certificates to copy."));
  // Only the start of this line is compared, because what follows "Database(" is not fixed by the
  // test. The two lines above are matched in full.
  EXPECT_EQ(log.count_containing("TRACE tovek::http::deploy_jdb: Copied 2 documents to Database("), 1u);
}

TEST_F(DeployBuilderTest, AFailedBuildLeavesNoFile) {
  const std::string nothing = "Found no certificates in names.jdb to copy for org: Nobody.";
  struct Case {
    std::string org, details;
  };
  const Case cases[] = {
      {"Nobody", nothing},
      // Formula text in a name stays text: it selects nobody's certificates.
      {"Nobody}) | (Type = {Certifier", "Found no certificates in names.jdb to copy for org: Nobody}) | (Type = {Certifier."},
      {"Acme\n", "The organisation name holds control characters."},
  };
  for (const Case& c : cases) {
    // The cases share one path, which works because each must leave it free again; a file left by
    // one case is caught before the next begins.
    const fs::path path = tmp_ / "deploy_x.jdb";
    auto built = create_deploy_db(c.org, path.string());
    ASSERT_FALSE(built) << c.org;
    EXPECT_EQ(built.error().message, c.details);
    EXPECT_FALSE(fs::exists(path)) << c.org;
  }
  // The fault makes the update call fail with the code that is expected back below. Acme does have
  // certificates, so this build gets past the selection that stopped the earlier cases and fails
  // while it is copying. The fault stays in force until the end of the test.
  test::Fault fault("jurix_note_update", "259");
  const fs::path path = tmp_ / "deploy_Acme.jdb";
  auto built = create_deploy_db("Acme", path.string());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, 259);
  EXPECT_FALSE(fs::exists(path)) << "a failure in the copy loop deletes the half-built database";
}

// The choice of the file, with builders of the test's own.
class ObtainTest : public ::testing::Test {
 protected:
  // Neither path is created here. `org_dir_` repeats the path given to `directory_`, for the
  // checks, and the configured file stays absent until a test writes it.
  ObtainTest() : pool_(rt::ThreadHooks{}) {
    org_dir_ = tmp_ / "private";
    configured_ = tmp_ / "files" / "config" / "deploy.jdb";
  }
  // Runs one whole request on an io_context of its own and returns its outcome. The file name is
  // dereferenced unchecked, so `org` must be a name that deploy_file_name accepts, not "" or ".".
  // `directory_` is read at each call, which lets a test swap in another one between calls.
  JResult<fs::path> obtain(const std::string& org, Builder build, bool with_configured = true) {
    boost::asio::io_context io;
    return test::run_task(io, obtain_deploy_jdb(pool_, directory_, org,
                                                 with_configured ? std::optional(configured_) : std::nullopt,
                                                 *deploy_file_name(org), std::move(build)));
  }
  // A builder that writes `content` as the database and counts its calls.
  Builder writing(std::string content) {
    // The content is captured by value, because the builder is used after writing() has returned.
    // The path it receives is the temporary ".part" name, not the final one; the rename is left to
    // the code under test.
    return [this, content](std::string_view, std::string_view path) -> JResult<void> {
      ++builds_;
      test::TempDir::write_to(std::string(path), content);
      return {};
    };
  }
  // Declared before `directory_`, whose initialiser uses it: members are initialised in the order
  // of their declaration.
  test::TempDir tmp_;
  rt::BlockingPool pool_;
  fs::path org_dir_, configured_;
  std::shared_ptr<DeployDirectory> directory_ = std::make_shared<DeployDirectory>(tmp_ / "private");
  // Atomic, because builders count on a pool thread while the test reads the value on its own.
  std::atomic<int> builds_{0};
};

TEST_F(ObtainTest, TheConfiguredFileThenTheOrganisationsFileThenABuild) {
  test::LogCapture log;
  auto first = obtain("Acme", writing("built"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, org_dir_ / "deploy_Acme.jdb");
  EXPECT_EQ(test::read_file(*first), "built");
  // The temporary name is gone once the build has succeeded, since the finished file was renamed
  // and not copied.
  EXPECT_FALSE(fs::exists(org_dir_ / "deploy_Acme.jdb.part"));
  struct stat st {};
  ASSERT_EQ(::lstat(org_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private";

  // This builder would write "again", so finding "built" shows that the existing file was used.
  // The unchanged count says the same.
  auto again = obtain("Acme", writing("again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(test::read_file(*again), "built");
  EXPECT_EQ(builds_, 1);

  // Written only now, so the two calls above found no configured file and went on to the
  // organisation's. Other has no file yet, which means only the configured one can spare it a
  // build.
  test::TempDir::write_to(configured_, "the administrator's");
  auto configured = obtain("Other", writing("other"));
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, configured_);
  EXPECT_EQ(builds_, 1) << "nothing is built while the configured file is there";

  const std::string q = "TRACE tovek::http::deploy_jdb: ";
  EXPECT_TRUE(log.has(q + "Creating \"" + (org_dir_ / "deploy_Acme.jdb").string() + "\"."));
  EXPECT_TRUE(log.has(q + "Using previously created \"" + (org_dir_ / "deploy_Acme.jdb").string() + "\"."));
  EXPECT_TRUE(log.has(q + "Using \"" + configured_.string() + "\"."));
}

TEST_F(ObtainTest, AFailedBuildIsTriedAgain) {
  // Leaves a partial file and then reports failure, so the checks below cover both the error and
  // what was already written.
  Builder failing = [this](std::string_view, std::string_view path) -> JResult<void> {
    ++builds_;
    test::TempDir::write_to(std::string(path), "half");
    return make_unexpected(japi::JurixError{0, 0, "Found no certificates in names to copy for org: Acme."});
  };
  auto failed = obtain("Acme", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to create deploy.jdb") << "the builder's details are not passed on";
  EXPECT_FALSE(fs::exists(org_dir_ / "deploy_Acme.jdb"));
  auto retried = obtain("Acme", writing("built"));
  ASSERT_TRUE(retried) << retried.error().text();
  // One failed call and one successful call. A failure is not remembered, so the next request runs
  // its builder.
  EXPECT_EQ(builds_, 2);

  // An exception takes another path than a returned error: it is caught and its text is appended
  // to the message. The organisation is a new one because Acme's file exists by now and its
  // builder would not be called.
  Builder throwing = [](std::string_view, std::string_view) -> JResult<void> { throw std::runtime_error("boom"); };
  auto thrown = obtain("Thrown", throwing);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "Failed to create deploy.jdb: boom");
  EXPECT_TRUE(DEPLOY_LOCK().try_lock()) << "released on every path";
}

// The fixed name taken first by someone else, or opened to others: nothing in it is trusted or
// changed, and the run builds in a private directory of its own beside it, the same for the rest
// of the run.
TEST_F(ObtainTest, ATakenDirectoryIsLeftAndTheRunBuildsInItsOwn) {
  struct Case {
    std::string what;
    std::function<bool(const fs::path&)> take;  // false: this run of the test cannot set it up
    std::string refusal;
  };
  // The modes are set with chmod because the umask can take bits away when a directory is created.
  // Mode 750 is refused although others cannot write: any access for group or others is enough.
  const Case cases[] = {
      {"others can write", [](const fs::path& d) { return fs::create_directory(d) && ::chmod(d.c_str(), 0777) == 0; },
       " can be reached by other users (mode 777)"},
      {"others can read", [](const fs::path& d) { return fs::create_directory(d) && ::chmod(d.c_str(), 0750) == 0; },
       " can be reached by other users (mode 750)"},
      {"a link to a private directory",
       [](const fs::path& d) {
         // The target itself has mode 0700 and the right owner, so only the link can be the reason
         // for the refusal. A check that followed links would accept it.
         fs::path target = d;
         target += "-target";
         fs::create_directory(target);
         fs::permissions(target, fs::perms::owner_all);
         fs::create_directory_symlink(target, d);
         return true;
       },
       " is not a directory"},
      {"a file", [](const fs::path& d) { test::TempDir::write_to(d, "x"); return true; }, " is not a directory"},
      {"another owner",
       [](const fs::path& d) {
         // The mode is already private, which leaves the owner as the only thing wrong. The chown
         // fails without the needed privilege, and the case then returns false and is skipped.
         return fs::create_directory(d) && ::chmod(d.c_str(), 0700) == 0 && ::chown(d.c_str(), 65534, 65534) == 0;
       },
       " belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance from the start of the array is the case's index, which gives "taken-0",
    // "taken-1" and so on, so no case meets the directory of another.
    const fs::path fixed = tmp_ / ("taken-" + std::to_string(&c - cases));
    if (!c.take(fixed)) {
      EXPECT_NE(::geteuid(), 0u) << "only a user other than root cannot give a directory away";
      continue;
    }
    // The choice of directory lives in this object, so a new one makes every case decide afresh.
    // Both requests below share it, which is what makes them one run.
    directory_ = std::make_shared<DeployDirectory>(fixed);
    test::LogCapture log;
    auto first = obtain("Acme", writing("built"), false);
    ASSERT_TRUE(first) << first.error().text();
    const fs::path own = first->parent_path();
    EXPECT_EQ(own.parent_path(), tmp_.path());
    EXPECT_TRUE(is_run_deploy_directory(own.filename().string(), fixed.filename().string())) << own;
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(test::read_file(*first), "built");

    auto second = obtain("Other", writing("built"), false);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->parent_path(), own) << "one directory for the run";
    // Two requests but one warning: it is written when the directory is chosen, not each time it
    // is used.
    EXPECT_EQ(log.count_containing("WARN tovek::http::deploy_jdb: " + fixed.string() + c.refusal +
                                   ". This run builds its deploy databases in " + own.string() + "."),
              1u);
    EXPECT_FALSE(fs::exists(fixed / "deploy_Acme.jdb")) << "nothing goes into the taken one";
  }
}

TEST_F(ObtainTest, TwoRequestsOfOneOrganisationBuildOnceAndTheJobHoldsTheLock) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, go = false;
  // Blocks on a pool thread until the test sets `go`, which keeps the build unfinished for as long
  // as the checks need. It refers to locals of the test, so the test must not end before the job
  // has; the second request, which waits for the build, ensures that.
  Builder slow = [&](std::string_view, std::string_view path) -> JResult<void> {
    ++builds_;
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    test::TempDir::write_to(std::string(path), "slow");
    return {};
  };
  const std::string name = "deploy_Acme.jdb";
  const fs::path target = org_dir_ / name;
  // The first request reaches the builder, then its task is never resumed, as if it had gone.
  boost::asio::io_context first_io;
  boost::asio::co_spawn(first_io, obtain_deploy_jdb(pool_, directory_, "Acme", std::nullopt, name, slow),
                        boost::asio::detached);
  std::thread first([&] { first_io.run(); });
  {
    // Stopping the context before the builder has started could mean that no job exists at all.
    // Waiting for `started` fixes the order: job running first, request abandoned second.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  // run() returns without finishing the coroutine, which stays suspended in `first_io`. The job on
  // the pool is not affected.
  first_io.stop();
  first.join();
  EXPECT_FALSE(DEPLOY_LOCK().try_lock()) << "the build job still holds the lock";

  std::optional<JResult<fs::path>> second;
  boost::asio::io_context second_io;
  boost::asio::co_spawn(second_io,
                        test::store_result(obtain_deploy_jdb(pool_, directory_, "Acme", std::nullopt, name, slow), &second),
                        boost::asio::detached);
  std::thread waiter([&] { second_io.run(); });
  // Gives the second request time to reach the lock. A sleep that is too short cannot fail the
  // test, because the build cannot end before `go` is set.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.has_value()) << "waits for the build";
  EXPECT_FALSE(fs::exists(target)) << "the half-built file never carries the final name";
  {
    // Set under the mutex, so the change cannot fall between the builder's check of `go` and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  waiter.join();
  // Two layers are checked: the optional says that the request finished, the result inside it that
  // it succeeded. The double dereference below goes through both to the path.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(test::read_file(**second), "slow");
  // The second request was given the same builder but found the file that the abandoned request's
  // job had finished.
  EXPECT_EQ(builds_, 1);
}

TEST_F(ObtainTest, AKillBetweenWriteAndRenameLeavesNothingToServe) {
  // The whole database is written under the temporary name; the process dies before the rename.
  Builder dying = [](std::string_view, std::string_view path) -> JResult<void> {
    test::TempDir::write_to(std::string(path), "complete, not yet renamed");
    ::_exit(9);
  };
  // The statement runs in a child process, so _exit ends only the child, and without running
  // destructors that might tidy up. The parent's memory is untouched, but the files the child
  // wrote remain on disk for the checks below.
  EXPECT_EXIT((void)obtain("Acme", dying), ::testing::ExitedWithCode(9), "");
  EXPECT_FALSE(fs::exists(org_dir_ / "deploy_Acme.jdb"));
  EXPECT_TRUE(fs::exists(org_dir_ / "deploy_Acme.jdb.part"));

  // The next run finds no file and builds again.
  test::LogCapture log;
  // The leftover ".part" file must neither be served nor stand in the way. The new build uses the
  // same temporary name and its rename takes that away.
  auto next = obtain("Acme", writing("rebuilt"), false);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(test::read_file(*next), "rebuilt");
  EXPECT_EQ(log.count_containing("Creating "), 1u);
  EXPECT_FALSE(fs::exists(org_dir_ / "deploy_Acme.jdb.part"));
}

// The route, with the system temporary directory of the test's own and a builder that counts.
class DeployRouteTest : public test::PlatformTest {
 protected:
  // TMPDIR has to be set before a test first asks for deploy_directory(), which is then found
  // under `tmp_`. It is a setting of the whole process, so the destructor removes it again.
  DeployRouteTest() {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    configured_ = tmp_ / "files" / "config" / "deploy.jdb";
  }
  ~DeployRouteTest() override {
    // Done in the destructor's body, while the members still exist: work left on the runtime could
    // otherwise meet a deleted `tmp_` or a destroyed `builds_`.
    runtime_->shutdown(std::chrono::seconds(5));
    ::unsetenv("TMPDIR");
  }
  // The application's "/tovek/" mount with the route, under `config`, and a fallback for requests
  // without a session.
  std::unique_ptr<test::SessionApp> app(const std::string& config, Builder build) {
    auto loaded = config::load_config(config, (tmp_ / "files").string());
    EXPECT_TRUE(loaded) << loaded.error().report();
    // The route is built from this stored configuration, so it is a member and outlives the
    // returned app. A second call replaces it; the test that makes two apps lets the first go
    // before it creates the second.
    store_.emplace(std::move(*loaded));
    auto fallback = test::route_of("files", "/<path..>", [](web::Request&) -> web::Task<web::Outcome<web::Response>> {
      co_return web::Response::text("client file");
    }, 10);
    return std::make_unique<test::SessionApp>(
        std::vector<std::pair<std::string, std::vector<web::Route>>>{{"/tovek/", {route(*store_, std::move(build)), fallback}}});
  }
  // The organisation goes into the content, so a response shows whose database was served and not
  // merely that one was.
  Builder writing(std::string content) {
    return [this, content](std::string_view organisation, std::string_view path) -> JResult<void> {
      ++builds_;
      test::TempDir::write_to(std::string(path), content + " for " + std::string(organisation));
      return {};
    };
  }
  // Logs the user in for each download. The part of the name after the slash is the organisation:
  // "Jane Roe/Acme" asks for Acme's file.
  web::Response download(test::SessionApp& app, const std::string& user) {
    return app.get("/tovek/config/deploy.jdb", {{"Cookie", app.login(user)}});
  }
  static std::string body(const web::Response& res) {
    // A file response carries an open file instead of bytes in memory, so it is read here through
    // its descriptor. pread takes an explicit offset and leaves the file's position alone.
    if (auto* f = std::get_if<web::FileBody>(&res.body())) {
      std::string out(f->file.size(), '\0');
      EXPECT_EQ(::pread(f->file.native(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
      return out;
    }
    return test::body_of(res);
  }

  test::TempDir tmp_;
  fs::path configured_;
  std::optional<config::ConfigStore> store_;
  std::atomic<int> builds_{0};
  // As a member initialiser this runs before the constructor's body, so the runtime exists before
  // TMPDIR is changed. The lambda serves to unwrap the build's result.
  std::unique_ptr<rt::Runtime> runtime_ = [] {
    auto r = rt::Runtime::build({}, 1);
    EXPECT_TRUE(r);
    return std::move(*r);
  }();
};

TEST_F(DeployRouteTest, EachOrganisationGetsItsOwnFileBuiltOnce) {
  auto a = app("{}", writing("db"));
  const std::string name = "deploy_Acme.jdb";
  auto first = download(*a, "Jane Roe/Acme");
  EXPECT_EQ(first.status(), web::status::Ok);
  EXPECT_EQ(body(first), "db for Acme");
  EXPECT_FALSE(first.has_header("Content-Type"));
  // Another user of the same organisation gets the file built for the first, so the count stays at
  // one.
  EXPECT_EQ(body(download(*a, "Sam Poe/Acme")), "db for Acme");
  EXPECT_EQ(builds_, 1);
  EXPECT_TRUE(fs::exists(deploy_directory() / name));
  EXPECT_TRUE(deploy_directory().string().starts_with(tmp_.path().string()));

  // An organisation that would reach out of the directory stays a name inside it.
  EXPECT_EQ(body(download(*a, "Eve/..\\x")), "db for ..\\x") << "the platform's organisation, as it is";
  EXPECT_TRUE(fs::exists(deploy_directory() / "deploy_..%5Cx.jdb"));

  // No organisation, or no session: nothing is built.
  EXPECT_EQ(download(*a, "Nomad").status(), web::status::NotFound);
  EXPECT_EQ(test::body_of(a->get("/tovek/config/deploy.jdb")), "client file");
  // One build for Acme and one for "..\x". The user without an organisation gets a 404 and the
  // request without a session falls through to the other route; neither reaches the builder.
  EXPECT_EQ(builds_, 2);
}

// Any local user can make the fixed name first: every organisation still gets its database.
TEST_F(DeployRouteTest, ADirectoryTakenByOthersStopsNobody) {
  // Has to happen before the first download, while the run has not yet chosen its directory.
  fs::create_directory(deploy_directory());
  ::chmod(deploy_directory().c_str(), 0777);
  auto a = app("{}", writing("db"));
  test::LogCapture log;
  EXPECT_EQ(body(download(*a, "Jane Roe/Acme")), "db for Acme");
  EXPECT_EQ(body(download(*a, "Kim/Other")), "db for Other");
  EXPECT_EQ(body(download(*a, "Sam Poe/Acme")), "db for Acme");
  // Acme and Other are built once each. The third download finds Acme's file in the run's own
  // directory, so that choice is kept between requests.
  EXPECT_EQ(builds_, 2);
  EXPECT_TRUE(fs::is_empty(deploy_directory()));
  EXPECT_EQ(log.count_containing("WARN tovek::http::deploy_jdb: " + deploy_directory().string() +
                                 " can be reached by other users (mode 777). This run builds its deploy databases in " +
                                 deploy_directory().string() + "."),
            1u);
}

TEST_F(DeployRouteTest, TheConfiguredFileAnswersEveryoneWhileItExists) {
  test::TempDir::write_to(configured_, "the administrator's");
  auto a = app("{}", writing("db"));
  EXPECT_EQ(body(download(*a, "Jane Roe/Acme")), "the administrator's");
  EXPECT_EQ(body(download(*a, "Kim/Other")), "the administrator's");
  EXPECT_EQ(builds_, 0);
  // Removed while the app is running: the configured file is looked for on each request, so the
  // next one falls back to a build without a restart.
  fs::remove(configured_);
  EXPECT_EQ(body(download(*a, "Kim/Other")), "db for Other");
}

TEST_F(DeployRouteTest, BadSettingsAndFailedBuilds) {
  const std::string w = "WARN tovek::http::deploy_jdb: ";
  {  // tovekFiles that is no text: one warning, and only the organisation's file
    // The configured file exists here, so the answer below shows that it is passed over when the
    // setting that leads to it cannot be read.
    test::TempDir::write_to(configured_, "the administrator's");
    auto a = app("tovekFiles: 5\n", writing("db"));
    test::LogCapture log;
    EXPECT_EQ(body(download(*a, "Jane Roe/Acme")), "db for Acme");
    EXPECT_EQ(log.count_containing(w + "Cannot read key 'tovekFiles' from config."), 1u);
    // The next block uses a readable configuration, under which this file would answer the request
    // and the failing builder would not be called.
    fs::remove(configured_);
  }
  {
    Builder failing = [this](std::string_view, std::string_view) -> JResult<void> {
      ++builds_;
      return make_unexpected(japi::JurixError{0, 0, "Found no certificates in names.jdb to copy for org: Lost."});
    };
    auto a = app("{}", failing);
    test::LogCapture log;
    EXPECT_EQ(download(*a, "Pat/Lost").status(), web::status::NotFound);
    EXPECT_TRUE(log.has(w + "Error obtaining deploy opening/creating deploy.jdb."));
    // The warning above stays general, and the cause goes to a separate debug line, once per
    // failed request.
    EXPECT_EQ(log.count_containing("DEBUG tovek::http::deploy_jdb: Error obtaining deploy opening/creating deploy.jdb: "), 1u);
    // In the raw string \n is a backslash and an n, so the log shows the line break in escaped
    // form. The builder's own message about the organisation is not what appears as the details.
    EXPECT_EQ(log.count_containing(R"(details: Failed to create deploy.jdb\n)"), 1u);
    EXPECT_EQ(download(*a, "Pat/Lost").status(), web::status::NotFound);
    // `builds_` runs on across both blocks: one build for Acme in the first, then two failed ones
    // for Lost.
    EXPECT_EQ(builds_, 3) << "tried again by the next request";
  }
}

}  // namespace
}  // namespace tovek::http::deploy_jdb
