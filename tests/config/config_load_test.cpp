// Loading the user's text and file: what counts as an empty configuration, and the load errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "config_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tovek::config {
namespace {

using test::describe;
using test::store_of;

// Texts that leave the user's mapping empty: no document, a null document, a scalar and a
// sequence. Each must still see the defaults.
TEST(ConfigLoad, NonMappingTextsGiveAnEmptyUserMapping) {
  for (const char* text : {"", "# only a comment\n", "---", "--- ~\n", "hello", "[1, 2]", "- a\n- b\n"}) {
    SCOPED_TRACE(testing::Message() << "text: " << text);
    ConfigStore store = store_of(text);
    ASSERT_TRUE(store.user().is_mapping());
    EXPECT_TRUE(store.user().as_mapping()->empty());
    EXPECT_EQ(describe(config_get(store, "host")), "str \"0.0.0.0\"");
    EXPECT_EQ(describe(config_get(store, "port")), "int 9443");
  }
}

TEST(ConfigLoad, MoreThanOneDocumentIsAnError) {
  for (auto [text, found] : {std::pair{"a: 1\n---\nb: 2\n", "2"}, std::pair{"--- 1\n--- 2\n--- 3\n", "3"}}) {
    auto store = load_config(text, test::kTovekFiles);
    ASSERT_FALSE(store.has_value()) << text;
    EXPECT_EQ(store.error().report(), std::string("Expected 1 yaml document, found ") + found + ".");
  }
}

TEST(ConfigLoad, SyntaxErrorNamesProblemAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a: b: c\n", "YAML syntax error at line 1, column 5: illegal map value"},
      {"port: 1\nlist: [1, 2\n", "YAML syntax error at line 3, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    auto store = load_config(c.text, test::kTovekFiles);
    ASSERT_FALSE(store.has_value()) << c.text;
    EXPECT_EQ(store.error().message(), c.message);
  }
}

// A stray ',' at block level made the parser report an empty document over and over without
// moving on, so loading never ended and filled memory.
TEST(ConfigLoad, StrayCommaIsASyntaxErrorNotAHang) {
  for (const char* text : {",", ",\nport: 1\n", "--- ,\n"}) {
    auto store = load_config(text, test::kTovekFiles);
    ASSERT_FALSE(store.has_value()) << text;
    EXPECT_EQ(store.error().message().rfind("YAML syntax error at line 1, column ", 0), 0u)
        << store.error().message();
  }
}

// Aliases are expanded into copies, so a self-referring alias would be an endless value, nested
// anchors multiply, and aliases inside aliases nest deeper than the text shows; each must stop
// with an error instead of exhausting the stack or memory.
TEST(ConfigLoad, RunawayAliasesAndNestingAreErrorsNotCrashes) {
  auto cycle = load_config("a: &x [1, *x]\n", test::kTovekFiles);
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().message(), "YAML alias at line 1, column 11 refers to the value that contains it.");

  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto big = load_config(bomb, test::kTovekFiles);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("more than 1000000 values once its aliases are expanded"),
            std::string::npos)
      << big.error().message();

  std::string deep = "d0: &d0 " + std::string(100, '[') + std::string(100, ']') + "\n";
  for (int i = 1; i < 4; ++i)
    deep += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " " + std::string(100, '[') + "*d" +
            std::to_string(i - 1) + std::string(100, ']') + "\n";
  auto nested = load_config(deep, test::kTovekFiles);
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message().find("nested more than 256 deep"), std::string::npos)
      << nested.error().message();

  auto brackets = load_config(std::string(5000, '['), test::kTovekFiles);
  ASSERT_FALSE(brackets.has_value());
  EXPECT_NE(brackets.error().message().find("nested more than 256 deep"), std::string::npos)
      << brackets.error().message();

  // Aliases of ordinary size are copied like any value.
  ConfigStore store = store_of("base: &b {size: 7}\ncache: {ini: *b, oidc: *b}\n");
  EXPECT_EQ(describe(config_get(store, "cache:ini:size")), "int 7");
  EXPECT_EQ(describe(config_get(store, "cache:oidc:size")), "int 7");
}

TEST(ConfigFile, AbsentFileMeansDefaults) {
  tovek::test::TempDir dir;
  auto store = load_config_file((dir / "tovek-config.yml").string());
  ASSERT_TRUE(store.has_value()) << store.error().report();
  EXPECT_TRUE(store->user().as_mapping()->empty());
  EXPECT_EQ(describe(config_get(*store, "httpPort")), "int 9080");
}

TEST(ConfigFile, FileIsReadAsTheUserDocument) {
  tovek::test::TempDir dir;
  auto path = dir.write("tovek-config.yml", "port: 8443\nhost: \"h\xc3\xa9te\"\n");
  auto store = load_config_file(path.string());
  ASSERT_TRUE(store.has_value()) << store.error().report();
  EXPECT_EQ(describe(config_get(*store, "port")), "int 8443");
  EXPECT_EQ(describe(config_get(*store, "host")), "str \"h\xc3\xa9te\"");
}

TEST(ConfigFile, InvalidUtf8IsAnError) {
  tovek::test::TempDir dir;
  // A lone continuation byte, and an overlong encoding of '/', each on line 2.
  for (const char* bytes : {"port: 1\nhost: \x80x\n", "port: 1\nhost: \xc0\xafx\n"}) {
    auto path = dir.write("tovek-config.yml", bytes);
    auto store = load_config_file(path.string());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(),
              path.string() + " is not valid UTF-8: invalid byte sequence at offset 14 (line 2).");
  }
}

// A file that is there but cannot be read must not quietly run the server on the defaults.
TEST(ConfigFile, UnreadableFileIsAnError) {
  tovek::test::TempDir dir;
  std::filesystem::create_directory(dir / "tovek-config.yml");
  auto store = load_config_file((dir / "tovek-config.yml").string());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message().rfind("Could not read " + (dir / "tovek-config.yml").string() + ": ", 0), 0u)
      << store.error().message();
}

// Only a regular file of a few MiB is read, through a link or not: a link to a device that never
// ends, a FIFO that nobody writes and a runaway file are refused at once, each with a clear reason.
TEST(ConfigFile, OnlyARegularFileOfAFewMiBIsRead) {
  tovek::test::TempDir dir;
  const auto real = dir.write("real.yml", "port: 8443\n");
  std::filesystem::create_symlink(real, dir / "link.yml");
  auto linked = load_config_file((dir / "link.yml").string());
  ASSERT_TRUE(linked.has_value()) << linked.error().report();
  EXPECT_EQ(describe(config_get(*linked, "port")), "int 8443");

  std::filesystem::create_symlink("/dev/zero", dir / "zero.yml");
  ASSERT_EQ(::mkfifo((dir / "fifo.yml").c_str(), 0600), 0);
  std::string big(4 * 1024 * 1024, '#');
  dir.write("big.yml", big + "\n");
  dir.write("four.yml", big.replace(0, 8, "port: 1\n"));
  // Before the refusal the FIFO's open would wait for a writer: this one comes after a while, so a
  // regression fails instead of hanging the test.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int fd = ::open((dir / "fifo.yml").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
    }
  });
  const std::pair<const char*, const char*> refused[] = {
      {"zero.yml", "Not a regular file"}, {"fifo.yml", "Not a regular file"}, {"big.yml", "Larger than 4 MiB"}};
  for (const auto& [name, why] : refused) {
    auto store = load_config_file((dir / name).string());
    ASSERT_FALSE(store.has_value()) << name;
    EXPECT_EQ(store.error().message(), "Could not read " + (dir / name).string() + ": " + why);
  }
  done = true;
  writer.join();
  auto four = load_config_file((dir / "four.yml").string());
  ASSERT_TRUE(four.has_value()) << "exactly 4 MiB is read: " << four.error().report();
  EXPECT_EQ(describe(config_get(*four, "port")), "int 1");
}

}  // namespace
}  // namespace tovek::config
