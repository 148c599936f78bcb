// Opening a file below a directory: why a name cannot be opened, the same through the kernel's
// confined resolution and through the comparison of real paths used where the kernel lacks it.
#include "web/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace tovek::web {
namespace {

namespace fs = std::filesystem;
using Kind = OpenError::Kind;

TEST(File, OpenBeneathTellsAMissingNameFromOneThatCannotBeOpened) {
  test::TempDir tmp;
  const fs::path root = tmp / "root";
  tmp.write("secret", "outside");
  test::TempDir::write_to(root / "a.txt", "a");
  fs::create_directories(root / "dir");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink(tmp / "secret", root / "link-out");
  fs::create_symlink("a.txt", root / "link-in");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string name;
    Kind kind;
    int code;
  } cases[] = {
      {"missing.txt", Kind::Missing, ENOENT},
      {"a.txt/x", Kind::Missing, ENOTDIR},
      {std::string(300, 'n'), Kind::Missing, ENAMETOOLONG},  // a request can ask for any name
      {"loop", Kind::Failed, ELOOP},
      {"link-out", Kind::Outside, 0},
      {"dir", Kind::NotRegular, 0},
      {"pipe", Kind::NotRegular, 0},  // refused at once, without waiting for a writer
  };
  for (const auto& c : cases) {
    for (auto open : {&File::open_beneath, &File::open_beneath_by_real_path}) {
      const char* way = open == &File::open_beneath ? "openat2" : "real path";
      auto file = open(root, c.name);
      ASSERT_FALSE(file) << c.name << " " << way;
      EXPECT_EQ(file.error().kind, c.kind) << c.name << " " << way;
      EXPECT_EQ(file.error().code, c.code) << c.name << " " << way;
      EXPECT_EQ(file.error().path, root / c.name) << way;
      EXPECT_EQ(file.error().missing(), c.kind == Kind::Missing) << way;
    }
  }

  for (auto open : {&File::open_beneath, &File::open_beneath_by_real_path}) {
    for (const char* name : {"a.txt", "link-in", "dir/../a.txt"}) {
      auto file = open(root, name);
      ASSERT_TRUE(file) << name << ": " << file.error().message();
      EXPECT_EQ(file->size(), 1u);
    }
  }
  auto loop = File::open_beneath(root, "loop");
  EXPECT_EQ(loop.error().message(), (root / "loop").string() + ": Too many levels of symbolic links");
}

// A held directory opens below itself with the same confinement, answers what it found by the open
// file's own kind and size, and knows itself by device and inode when its name is given to another.
TEST(HeldDirectory, OpensBelowItselfAndKnowsWhichDirectoryItIs) {
  test::TempDir tmp;
  const fs::path root = tmp / "root";
  tmp.write("secret", "outside");
  test::TempDir::write_to(root / "a.txt", "abc");
  fs::create_directories(root / "dir");
  fs::create_symlink(tmp / "secret", root / "link-out");
  fs::create_symlink("../secret", root / "up");
  fs::create_symlink("a.txt", root / "link-in");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto dir = Directory::open(root);
  ASSERT_TRUE(dir) << dir.error().message();
  using K = Directory::Kind;
  struct Case {
    const char* name;
    std::optional<Kind> refused;  // none: opened
    K kind;
  } cases[] = {
      {"a.txt", {}, K::Regular},           {"link-in", {}, K::Regular},     {"dir", {}, K::Directory},
      {"pipe", {}, K::Other},              {"missing", Kind::Missing, {}},  {"a.txt/x", Kind::Missing, {}},
      {"link-out", Kind::Outside, {}},     {"up", Kind::Outside, {}},       {"../secret", Kind::Outside, {}},
  };
  for (const Case& c : cases) {
    auto opened = dir->open_below(c.name);
    if (c.refused) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().kind, *c.refused) << c.name;
      EXPECT_EQ(opened.error().path, root / c.name) << c.name;
      continue;
    }
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened->kind, c.kind) << c.name;
    EXPECT_EQ(opened->file.is_open(), c.kind == K::Regular) << c.name;
    if (c.kind == K::Regular) {
      EXPECT_EQ(opened->file.size(), 3u) << c.name;
    }
  }
  // kind_of asks as a stat of the whole name would: links are followed wherever they lead.
  EXPECT_EQ(dir->kind_of("link-out"), K::Regular);
  EXPECT_EQ(dir->kind_of("dir"), K::Directory);
  EXPECT_EQ(dir->kind_of("missing"), std::nullopt);

  EXPECT_EQ(Directory::identity_of(root), dir->identity());
  fs::rename(root, tmp / "old");
  fs::create_directories(root);
  EXPECT_NE(Directory::identity_of(root), dir->identity());
  EXPECT_EQ(Directory::identity_of(tmp / "old"), dir->identity());
  EXPECT_EQ(Directory::identity_of(tmp / "secret"), std::nullopt);  // not a directory
  EXPECT_TRUE(dir->open_below("a.txt"));  // the held one is the one renamed away
  EXPECT_FALSE(Directory::open(tmp / "secret"));
}

}  // namespace
}  // namespace tovek::web
