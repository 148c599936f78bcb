/*
 * Checks how an error is split into console lines and which files the clean-up of deploy databases
 * removes. The fixture points TMPDIR at a fresh directory, so both the deploy path and the
 * clean-up resolve inside it; the tests then lay out names and permissions, run
 * remove_deploy_leftovers() and look at what is left. TMPDIR belongs to the whole process, so
 * these tests cannot share one with code that reads it at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "http/deploy_paths.hpp"
#include "main/main.hpp"
#include "support/temp_dir.hpp"

namespace tovek::main {
namespace {

TEST(ReportLines, OneConsoleLinePerLine) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(report_lines(Error("one")), Lines{"one"});
  // A final line break ends the last line and adds no empty one after it.
  EXPECT_EQ(report_lines(Error("Jurix Error(3): (0x0003) text\ndetails: d\n")),
            (Lines{"Jurix Error(3): (0x0003) text", "details: d"}));
  // "\r\n" counts as one line break, and the empty line between two breaks is kept: "a", "", "b".
  EXPECT_EQ(report_lines(Error("a\r\n\nb")), (Lines{"a", "", "b"}));
  EXPECT_EQ(report_lines(Error::wrap("outer", Error("inner"))),
            (Lines{"outer", "", "Caused by:", "    inner"}));
}

class DeployLeftovers : public ::testing::Test {
 protected:
  // The order matters: the old value is copied before setenv, which may invalidate the pointer
  // from getenv, and the deploy path is asked for only once TMPDIR points to the test's directory.
  void SetUp() override {
    old_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    dir_ = http::deploy_directory();
  }
  // Runs before tmp_ is destroyed, so the variable does not keep naming a deleted directory for
  // later tests.
  void TearDown() override {
    if (old_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_.c_str(), 1);
  }
  test::TempDir tmp_;
  std::string old_;
  std::filesystem::path dir_;
};

TEST_F(DeployLeftovers, RemovesOnlyItsOwnFiles) {
  // Stops the test before anything is deleted if the deploy directory is not inside the temporary
  // one.
  ASSERT_EQ(dir_.parent_path(), tmp_.path());
  std::filesystem::create_directory(dir_);
  // The clean-up only touches a private directory, and the mode from create_directory depends on
  // the umask, so 0700 is set explicitly.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  // A name must start with "deploy_" and end in ".jdb" or ".jdb.part", letter case included; the
  // part between may be empty, as in "deploy_.jdb".
  for (auto name : {"deploy_a.jdb", "deploy_.jdb", "deploy_e.jdb.part", "deploy_b.JDB", "Deploy_c.jdb", "x.jdb",
                    "deploy_f.part", "x.jdb.part"})
    test::TempDir::write_to(dir_ / name, "x");
  std::filesystem::create_directories(dir_ / "deploy_d.jdb" / "inside");  // not a file: stays

  remove_deploy_leftovers();

  EXPECT_FALSE(std::filesystem::exists(dir_ / "deploy_a.jdb"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "deploy_.jdb"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "deploy_e.jdb.part")) << "a build cut short";
  for (auto name : {"deploy_b.JDB", "Deploy_c.jdb", "x.jdb", "deploy_d.jdb", "deploy_f.part", "x.jdb.part"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
}

// The directories that earlier runs made for themselves while the fixed one was refused.
TEST_F(DeployLeftovers, EmptiesAndRemovesTheRunsOwnDirectories) {
  namespace fs = std::filesystem;
  // The += on a path appends to its last name without a separator, so ".Ab12Z9" makes a sibling of
  // dir_, not a child.
  auto make = [&](const std::string& suffix, fs::perms perms) {
    fs::path d = dir_;
    d += suffix;
    fs::create_directory(d);
    test::TempDir::write_to(d / "deploy_a.jdb", "x");
    test::TempDir::write_to(d / "deploy_b.jdb.part", "x");
    fs::permissions(d, perms);
    return d;
  };
  const fs::path spent = make(".Ab12Z9", fs::perms::owner_all);
  const fs::path kept = make(".x0x0x0", fs::perms::owner_all);
  test::TempDir::write_to(kept / "notes.txt", "not a database");
  const fs::path open = make(".Qq1234", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Each name misses the pattern of a dot and six letters or digits in one way: five characters, a
  // hyphen for the dot, a hyphen among the six.
  const fs::path other_names[] = {make(".Ab12Z", fs::perms::owner_all), make("-Ab12Z9", fs::perms::owner_all),
                                  make(".Ab1-Z9", fs::perms::owner_all)};

  remove_deploy_leftovers();  // with no fixed directory at all, too

  EXPECT_FALSE(fs::exists(spent));
  EXPECT_FALSE(fs::exists(kept / "deploy_a.jdb"));
  EXPECT_FALSE(fs::exists(kept / "deploy_b.jdb.part"));
  EXPECT_TRUE(fs::exists(kept / "notes.txt")) << "a directory that holds more stays";
  EXPECT_TRUE(fs::exists(open / "deploy_a.jdb")) << "not private: not this user's to clean";
  for (const fs::path& d : other_names) EXPECT_TRUE(fs::exists(d / "deploy_a.jdb")) << d;
}

TEST_F(DeployLeftovers, LeavesADirectoryOthersCanReach) {
  std::filesystem::create_directory(dir_);
  // chmod is not subject to the umask, so the directory really is open to others.
  chmod(dir_.c_str(), 0777);
  test::TempDir::write_to(dir_ / "deploy_a.jdb", "x");
  remove_deploy_leftovers();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "deploy_a.jdb"));
  remove_deploy_leftovers();  // and no directory at all is fine too
  std::filesystem::remove_all(dir_);
  remove_deploy_leftovers();
}

}  // namespace
}  // namespace tovek::main
