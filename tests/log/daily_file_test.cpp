/*
 * Drives DailyFileWriter against temporary directories and reads back what it leaves there. open()
 * creates the directory, opens the file named after the clock's UTC date and prunes old files of
 * the same pattern; write() puts a timestamp before the text and moves to a new file when the date
 * has changed. Most tests inject a FakeClock and move its time between writes, while the threaded
 * one runs on the writer's default clock. Files are read while the writer is still open, so a line
 * must have reached the file by the time write() returns.
 */
#include "log/daily_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tovek::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The function from fn() holds a pointer to this object, so the clock must outlive the writer and
// must not move. Changing now takes effect at the writer's next reading of the time.
struct FakeClock {
  system_clock::time_point now = sys_days{year{2025} / March / 10} + 12h;
  DailyFileWriter::Clock fn() {
    return [this] { return now; };
  }
};

// A directory iterator gives names in no fixed order, so they are sorted before any comparison.
// With ISO dates in the names, sorted order is also date order within one pattern.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DailyFileWriter, WritesStampedLinesIntoTheFileOfTheirUtcDate) {
  test::TempDir tmp;
  FakeClock clock;
  // The last microsecond of March 10, so that the step of 1us below is the smallest one that must
  // change the file.
  clock.now = sys_days{year{2025} / March / 10} + 23h + 59min + 59s + 999999us;
  auto w = DailyFileWriter::open(tmp / "logs" / "deep", "tovek.access", 10, clock.fn());
  ASSERT_TRUE(w) << w.error().message();
  (*w)->write("client=- method=GET referer=- response=200 uri=/\n");
  clock.now += 1us;  // midnight: a new file
  (*w)->write("second\n");

  const auto dir = tmp / "logs" / "deep";
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"tovek.access.2025-03-10.log",
                                                     "tovek.access.2025-03-11.log"}));
  const std::string first = test::read_file(dir / "tovek.access.2025-03-10.log");
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z client=- method=GET referer=- response=200 uri=/\n)")))
      << first;
  EXPECT_EQ(first, "2025-03-10T23:59:59.999999Z client=- method=GET referer=- response=200 uri=/\n");
  EXPECT_EQ(test::read_file(dir / "tovek.access.2025-03-11.log"),
            "2025-03-11T00:00:00.000000Z second\n");
}

TEST(DailyFileWriter, AppendsToAnExistingFileOfToday) {
  test::TempDir tmp;
  FakeClock clock;
  // Present before open(), so its text survives only if the writer appends rather than truncates.
  tmp.write("tovek.access.2025-03-10.log", "old\n");
  auto w = DailyFileWriter::open(tmp.path(), "tovek.access", 10, clock.fn());
  ASSERT_TRUE(w);
  (*w)->write("new\n");
  EXPECT_EQ(test::read_file(tmp / "tovek.access.2025-03-10.log"),
            "old\n2025-03-10T12:00:00.000000Z new\n");
}

TEST(DailyFileWriter, KeepsTheNewestMaxFilesOfItsOwnPattern) {
  const std::vector<std::string> old_files = {
      "tovek.access.2025-03-06.log", "tovek.access.2025-03-07.log",
      "tovek.access.2025-03-08.log", "tovek.access.2025-03-09.log"};
  // Names close to the pattern that are not the writer's files.
  const std::vector<std::string> others = {"tovek.access.2025-03-01.log.gz", "other.access.2025-03-01.log",
                                           "tovek.access.2025-3-01.log", "tovek.access.latest.log"};
  // The limit counts today's file: with 2, only 03-09 survives of the four old files, next to the
  // new 03-10. With 0 there is no limit and all four stay.
  for (uint64_t max_files : {2, 0}) {
    test::TempDir tmp;
    for (const auto& n : old_files) tmp.write(n, "x\n");
    for (const auto& n : others) tmp.write(n, "x\n");
    FakeClock clock;
    auto w = DailyFileWriter::open(tmp.path(), "tovek.access", max_files, clock.fn());
    ASSERT_TRUE(w);

    // Names outside the pattern must survive under both limits, so the expected list starts from
    // them.
    std::vector<std::string> expected = others;
    if (max_files == 2) {
      expected.push_back("tovek.access.2025-03-09.log");
    } else {
      expected.insert(expected.end(), old_files.begin(), old_files.end());
    }
    expected.push_back("tovek.access.2025-03-10.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp.path()), expected) << "max_files " << max_files;

    // Each new day prunes again.
    clock.now += 24h;
    (*w)->write("x\n");
    // The clock now stands at 03-11, so a limit of 2 keeps 03-10 and 03-11 and drops 03-09.
    // Without a limit the directory grows by exactly one file.
    if (max_files == 2) {
      EXPECT_FALSE(fs::exists(tmp / "tovek.access.2025-03-09.log"));
      EXPECT_TRUE(fs::exists(tmp / "tovek.access.2025-03-10.log"));
    } else {
      EXPECT_EQ(names_in(tmp.path()).size(), expected.size() + 1);
    }
  }
}

TEST(DailyFileWriter, NeverDeletesTheOpenFileWhenTheClockWasSetBack) {
  test::TempDir tmp;
  tmp.write("tovek.access.2030-01-01.log", "future\n");
  tmp.write("tovek.access.2030-01-02.log", "future\n");
  FakeClock clock;
  auto w = DailyFileWriter::open(tmp.path(), "tovek.access", 1, clock.fn());
  ASSERT_TRUE(w);
  (*w)->write("kept\n");
  // By date the open file is the oldest of the three, so pruning by name alone would remove it. It
  // stays in addition to the one newest file, which leaves two files under a limit of 1.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"tovek.access.2025-03-10.log",
                                                            "tovek.access.2030-01-02.log"}));
  EXPECT_EQ(test::read_file(tmp / "tovek.access.2025-03-10.log"), "2025-03-10T12:00:00.000000Z kept\n");
}

TEST(DailyFileWriter, ConcurrentWritesStayWholeAndInTimeOrder) {
  test::TempDir tmp;
  auto w = DailyFileWriter::open(tmp.path(), "tovek.access", 10);
  ASSERT_TRUE(w);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        (*w)->write("client=- thread=" + std::to_string(t) + " line=" + std::string(100, 'x') + "\n");
    });
  for (auto& th : threads) th.join();

  const auto files = names_in(tmp.path());
  std::string all;
  // The names are sorted, so the joined text stays in time order even across midnight.
  for (const auto& f : files) all += test::read_file(tmp / f);  // a run across midnight gives two
  std::istringstream in(all);
  const std::regex line_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z client=- thread=\d line=x{100})");
  std::string line, previous;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    // The stamp is 27 characters of fixed width: 10 for the date, T, 15 for the time and Z. Text
    // order is therefore time order, and equal stamps are allowed because two lines can fall in
    // the same microsecond.
    EXPECT_LE(previous, line.substr(0, 27));
    previous = line.substr(0, 27);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(DailyFileWriter, ReportsADirectoryOrFileThatCannotBeCreated) {
  test::TempDir tmp;
  // A plain file as the parent makes directory creation fail whatever rights the test runs with.
  const auto blocker = tmp.write("plain-file", "x");
  auto w = DailyFileWriter::open(blocker / "sub", "tovek.access", 10);
  ASSERT_FALSE(w);
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_EQ(w.error().message().rfind("Could not create the access-log directory " + (blocker / "sub").string() + ": ", 0), 0u)
      << w.error().message();

  // A directory in place of today's file.
  FakeClock clock;
  fs::create_directories(tmp / "d" / "tovek.access.2025-03-10.log");
  w = DailyFileWriter::open(tmp / "d", "tovek.access", 10, clock.fn());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Could not open the access-log file " +
                                     (tmp / "d" / "tovek.access.2025-03-10.log").string() +
                                     ": Is a directory");
}

}  // namespace
}  // namespace tovek::log
