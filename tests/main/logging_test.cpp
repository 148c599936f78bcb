/*
 * Drives build_logging with made-up inputs and checks what comes out: the settings it settles on,
 * the console lines it writes and the events its subscriber lets through. Tests fill an Inputs
 * object, pass the result of make() to build_logging, then look at the returned value and at what
 * the callbacks recorded back in Inputs. The callbacks point into that object, so it has to
 * outlive the subscriber that emits through them. A bad console filter is survivable, while a
 * missing data directory or a broken access log ends the build with an error.
 */
#include "main/logging.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tovek::log {
namespace {

using namespace std::chrono;
using config::Value;
using Lines = std::vector<std::string>;

// The inputs of build_logging without a platform: settings from a map, console lines into a list.
struct Inputs {
  // The transparent comparator lets find() take the string_view of the setting callback without
  // building a std::string first.
  std::map<std::string, Value, std::less<>> settings;
  std::vector<std::string> asked;  // the settings read, in order
  Lines console;
  long trace_all = 0;
  // Holds either a path or an Error; assigning unexpected(...) makes the data_directory callback
  // fail.
  Expected<std::string, Error> data_dir = std::string("/nonexistent-data");
  int data_dir_calls = 0;

  // The lambdas capture this, so the Inputs must neither move nor die while the returned
  // LoggingInputs, or anything built from it, may still call them.
  LoggingInputs make() {
    LoggingInputs in;
    in.task = "Tovek";
    in.trace_all = trace_all;
    // The path is recorded before the search, so was_asked() also reports settings that were asked
    // for but absent. Absent gives nullptr; otherwise the pointer leads into a map node, which
    // stays put until that entry is erased.
    in.setting = [this](std::string_view path) -> const Value* {
      asked.emplace_back(path);
      auto it = settings.find(path);
      return it == settings.end() ? nullptr : &it->second;
    };
    in.data_directory = [this] {
      ++data_dir_calls;
      return data_dir;
    };
    in.console = [this](std::string_view task, std::string line) {
      console.push_back(std::string(task) + ": " + line);
    };
    // A fixed time, 2025-03-10 08:00 UTC, which makes the name of the daily file and the time
    // stamp inside it predictable.
    in.clock = [] { return sys_days{year{2025} / March / 10} + 8h; };
    return in;
  }
  bool was_asked(std::string_view path) const {
    return std::find(asked.begin(), asked.end(), path) != asked.end();
  }
};

TEST(InitLogging, TraceAllWinsAndDebugIsNotRead) {
  Inputs in;
  in.trace_all = 1;
  // DEBUG holds a filter that would parse, so only the record of asked settings can show that it
  // was passed over.
  in.settings["DEBUG"] = Value::string("tovek=error");
  auto s = build_logging(in.make());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->console_filter, "trace");
  EXPECT_FALSE(in.was_asked("DEBUG"));
  EXPECT_EQ(in.console, Lines{"Tovek: TOVEK_TRACE_ALL is set. Full logging enabled."});
  EXPECT_TRUE(s->subscriber->enabled(Level::Trace, "tovek::log::access"));
}

TEST(InitLogging, DebugStringReplacesTheWholeDefault) {
  Inputs in;
  in.settings["DEBUG"] = Value::string("tovek=debug");
  auto s = build_logging(in.make());
  ASSERT_TRUE(s);
  EXPECT_EQ(in.console, Lines{"Tovek: Custom logging set: tovek=debug"});
  EXPECT_TRUE(s->subscriber->enabled(Level::Debug, "tovek::http"));
  // The framework's targets lie outside "tovek": with the default replaced, no directive covers
  // them, so even their errors are no longer shown.
  EXPECT_FALSE(s->subscriber->enabled(Level::Error, "web"));
  EXPECT_FALSE(s->subscriber->enabled(Level::Error, "web::request"));
}

// "loud" is no level. The value is announced before the parse result is known, hence both lines in
// this order, and the build still succeeds with the default filter.
TEST(InitLogging, InvalidDebugFallsBackToTheDefaultWithTwoLines) {
  Inputs in;
  in.settings["DEBUG"] = Value::string("tovek=loud");
  auto s = build_logging(in.make());
  ASSERT_TRUE(s);
  EXPECT_EQ(in.console, (Lines{"Tovek: Custom logging set: tovek=loud",
                               "Tovek: Error parsing 'DEBUG' filter string from config. Using defaults."}));
  EXPECT_EQ(s->console_filter, DEFAULT_CONSOLE_FILTER);
}

TEST(InitLogging, DefaultConsoleShowsServerAndFrameworkErrorsButNoAccessLines) {
  Inputs in;
  in.settings["DEBUG"] = Value::boolean(true);  // not a string: the default, silently
  auto s = build_logging(in.make());
  ASSERT_TRUE(s);
  EXPECT_TRUE(in.console.empty());
  s->subscriber->emit(Level::Info, "tovek", "TovekServer task initialized.", {});
  s->subscriber->emit(Level::Debug, "tovek::log", "hidden", {});
  s->subscriber->emit(Level::Info, "tovek::log::access", "client=- hidden", {});
  // An error from "web" itself is shown while one from "web::request" is not, so the default
  // filter treats the two targets differently although one is the prefix of the other.
  s->subscriber->emit(Level::Error, "web", "bind failed", {});
  s->subscriber->emit(Level::Error, "web::request", "hidden", {});
  const Field f[] = {{"k", "v"}};
  s->subscriber->emit(Level::Warn, "tovek::http", "two\nlines", f);
  // Levels are right-aligned to five characters, which explains the two spaces before INFO and
  // WARN. The raw string expects a backslash and an n: a line break in a message is escaped, so
  // one event stays one console line.
  EXPECT_EQ(in.console, (Lines{"Tovek:  INFO tovek: TovekServer task initialized.",
                               "Tovek: ERROR web: bind failed", R"(Tovek:  WARN tovek::http: two\nlines k=v)"}));
  EXPECT_EQ(s->closing_level, Level::Debug);
  EXPECT_EQ(s->closing_message, "Access logging disabled.");
}

// Each row gives up to four settings and the values expected from them. Text is trimmed: "
// /srv/logs \t" becomes "/srv/logs", and a directory of blanks counts as not set. A value of the
// wrong type falls back to the default, so the string "4" gives 10 files, while the integer -5 is
// raised to 0. Only a boolean could switch the log on: neither the string "true" nor the integer 1
// does.
TEST(InitLogging, AccessLogSettingsAndTheirDefaults) {
  struct Case {
    std::optional<Value> dir, filter, max_files, enabled;
    AccessLogSettings want;
  };
  const std::string data_default = "/nonexistent-data/KVT_TECHNICAL_SUPPORT";
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {data_default, "tovek::log::access=info", 10, false}},
      {Value::string("  /srv/logs \t"), Value::string(" info "), Value::integer(3),
       Value::string("true"), {"/srv/logs", "info", 3, false}},
      {Value::string("   "), Value::string(""), Value::integer(0), Value::integer(1),
       {data_default, "tovek::log::access=info", 0, false}},
      {Value::integer(7), Value::integer(1), Value::integer(-5), Value::boolean(false),
       {data_default, "tovek::log::access=info", 0, false}},
      {std::nullopt, std::nullopt, Value::string("4"), std::nullopt,
       {data_default, "tovek::log::access=info", 10, false}},
  };
  for (const auto& c : cases) {
    Inputs in;
    // A setting left out of the row is not entered at all, so the callback answers nullptr for it,
    // which differs from a value of the wrong type.
    if (c.dir) in.settings["access_log:dir"] = *c.dir;
    if (c.filter) in.settings["access_log:filter"] = *c.filter;
    if (c.max_files) in.settings["access_log:max_files"] = *c.max_files;
    if (c.enabled) in.settings["access_log:enabled"] = *c.enabled;
    auto s = build_logging(in.make());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->access.dir, c.want.dir);
    EXPECT_EQ(s->access.filter, c.want.filter);
    EXPECT_EQ(s->access.max_files, c.want.max_files);
    EXPECT_EQ(s->access.enabled, c.want.enabled);
  }
}

// The default directory lies below the data directory, so that one is resolved even while the
// access log is off, and its failure is passed on unchanged. A configured access_log:dir removes
// the need: the callback that would fail is then not called once.
TEST(InitLogging, DataDirectoryFailureEndsStartUpEvenWithTheAccessLogOff) {
  Inputs in;
  in.data_dir = unexpected(Error("no data directory"));
  auto s = build_logging(in.make());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no data directory");

  Inputs with_dir;
  with_dir.data_dir = unexpected(Error("no data directory"));
  with_dir.settings["access_log:dir"] = Value::string("/srv/logs");
  EXPECT_TRUE(build_logging(with_dir.make()));
  EXPECT_EQ(with_dir.data_dir_calls, 0);
}

TEST(InitLogging, EnabledAccessLogWritesOnlyAccessLinesToTheDailyFile) {
  test::TempDir tmp;
  Inputs in;
  in.settings["access_log:enabled"] = Value::boolean(true);
  // The "access" subdirectory does not exist yet; building the log has to create it.
  in.settings["access_log:dir"] = Value::string((tmp / "access").string());
  in.settings["access_log:max_files"] = Value::integer(2);
  auto s = build_logging(in.make());
  ASSERT_TRUE(s) << s.error().message();
  // The closing line is returned, not written: the console list checked at the end holds only the
  // event emitted later.
  EXPECT_EQ(s->closing_level, Level::Info);
  EXPECT_EQ(s->closing_message, "Access logging enabled. dir: " + (tmp / "access").string() +
                                    ", max_files: 2, filter: tovek::log::access=info");

  // The two events part ways by target: this one reaches the file and not the console, the next
  // one the console and not the file.
  s->subscriber->emit(Level::Info, "tovek::log::access", "client=- method=GET", {});
  s->subscriber->emit(Level::Info, "tovek", "console only", {});
  // A file line carries the time stamp and the message but neither level nor target. It is read
  // while the subscriber is still alive, so a written line must not wait in a buffer until
  // shutdown.
  EXPECT_EQ(test::read_file(tmp / "access" / "tovek.access.2025-03-10.log"),
            "2025-03-10T08:00:00.000000Z client=- method=GET\n");
  EXPECT_EQ(in.console, Lines{"Tovek:  INFO tovek: console only"});
}

// Unlike a bad DEBUG filter, a bad access-log filter is no reason to fall back: the build fails,
// and report() names the directive and the unknown level as the cause.
TEST(InitLogging, AccessLogErrorsEndStartUp) {
  test::TempDir tmp;
  {
    Inputs in;
    in.settings["access_log:enabled"] = Value::boolean(true);
    in.settings["access_log:dir"] = Value::string(tmp.path().string());
    in.settings["access_log:filter"] = Value::string("tovek::log::access=chatty");
    auto s = build_logging(in.make());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().report(),
              "The access-log filter does not parse.\n\nCaused by:\n    invalid log filter directive "
              "'tovek::log::access=chatty': unknown level 'chatty'");
  }
  {
    Inputs in;
    // A regular file sits where the directory should be, so creating it must fail whatever rights
    // the test runs with.
    const auto file = tmp.write("not-a-dir", "x");
    in.settings["access_log:enabled"] = Value::boolean(true);
    in.settings["access_log:dir"] = Value::string(file.string());
    auto s = build_logging(in.make());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("Could not create the access-log directory"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovek::log
