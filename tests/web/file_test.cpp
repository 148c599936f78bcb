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

// A root with a regular file a.txt ("abc"), a directory, a pipe and links: one to a.txt, one to
// itself, and two out of the root (by an absolute path, by "..") to the file tmp/secret.
fs::path make_root(const test::TempDir& tmp) {
  const fs::path root = tmp / "root";
  tmp.write("secret", "outside");
  test::TempDir::write_to(root / "a.txt", "abc");
  fs::create_directories(root / "dir");
  fs::create_symlink("a.txt", root / "link-in");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink(tmp / "secret", root / "link-out");
  fs::create_symlink("../secret", root / "up");
  EXPECT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  return root;
}

// What the server opens a name by: Directory::open_below, and the comparison of real paths it
// falls back on where the kernel lacks the confined open. Both follow links only as far as they
// stay below the root and tell the same refusals apart; a name that is no regular file is one that
// open_below opens and answers by its kind, without its descriptor.
TEST(File, OpenBelowTellsAMissingNameFromOneThatCannotBeOpened) {
  test::TempDir tmp;
  const fs::path root = make_root(tmp);
  auto dir = Directory::open(root);
  ASSERT_TRUE(dir) << dir.error().message();

  struct Case {
    std::string name;
    Kind kind;
    int code;
    Directory::Kind found = Directory::Kind::Other;  // what open_below finds when it is NotRegular
  } cases[] = {
      {"missing.txt", Kind::Missing, ENOENT},
      {"a.txt/x", Kind::Missing, ENOTDIR},
      {std::string(300, 'n'), Kind::Missing, ENAMETOOLONG},  // a request can ask for any name
      {"loop", Kind::Failed, ELOOP},
      {"link-out", Kind::Outside, 0},
      {"up", Kind::Outside, 0},
      {"../secret", Kind::Outside, 0},
      {"dir", Kind::NotRegular, 0, Directory::Kind::Directory},
      {"pipe", Kind::NotRegular, 0},  // refused at once, without waiting for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_real_path = File::open_beneath_by_real_path(root, c.name);
    ASSERT_FALSE(by_real_path);
    EXPECT_EQ(by_real_path.error().kind, c.kind);
    auto opened = dir->open_below(c.name.c_str());
    if (c.kind == Kind::NotRegular) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->kind, c.found);
      EXPECT_FALSE(opened->file.is_open());
      continue;
    }
    ASSERT_FALSE(opened);
    for (const OpenError& e : {by_real_path.error(), opened.error()}) {
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.path, root / c.name);
      EXPECT_EQ(e.missing(), c.kind == Kind::Missing);
    }
  }

  for (const char* name : {"a.txt", "link-in", "dir/../a.txt"}) {
    auto by_real_path = File::open_beneath_by_real_path(root, name);
    ASSERT_TRUE(by_real_path) << name << ": " << by_real_path.error().message();
    EXPECT_EQ(by_real_path->size(), 3u);
    auto opened = dir->open_below(name);
    ASSERT_TRUE(opened) << name << ": " << opened.error().message();
    EXPECT_EQ(opened->kind, Directory::Kind::Regular);
    EXPECT_EQ(opened->file.size(), 3u);
  }
  auto loop = dir->open_below("loop");
  EXPECT_EQ(loop.error().message(), (root / "loop").string() + ": Too many levels of symbolic links");
}

// A held directory asks about names below it as a stat would, and knows itself by device and inode
// when its name is given to another.
TEST(HeldDirectory, KnowsWhichDirectoryItIs) {
  test::TempDir tmp;
  const fs::path root = make_root(tmp);
  auto dir = Directory::open(root);
  ASSERT_TRUE(dir) << dir.error().message();
  using K = Directory::Kind;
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
