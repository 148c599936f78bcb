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

}  // namespace
}  // namespace tovek::web
