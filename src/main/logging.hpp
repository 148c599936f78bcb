#pragma once
// init_logging: the process-wide subscriber, set up once at start-up. The console layer's filter
// comes from the platform setting TOVEK_TRACE_ALL, else the configuration key DEBUG, else the
// default below; the access-log layer exists only when access_log:enabled is true.
//
// build_logging does the work from explicit inputs, so that tests need no platform;
// init_logging gathers those inputs from the platform and the configuration store. Both live with
// the start-up rather than in the log, which sits below the platform and the configuration that
// they read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "log/console_writer.hpp"
#include "log/daily_file.hpp"
#include "log/log.hpp"
#include "log/subscriber.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::log {

// The server's own events from INFO up, no access lines, the web framework's errors only and
// none of its per-request lifecycle events.
inline constexpr std::string_view DEFAULT_CONSOLE_FILTER =
    "tovek=info,tovek::log::access=off,web=error,web::request=off";
inline constexpr std::string_view DEFAULT_ACCESS_FILTER = "tovek::log::access=info";
inline constexpr uint64_t DEFAULT_ACCESS_MAX_FILES = 10;

struct LoggingInputs {
  std::string task;  // the task name: console prefix, and in lower case the access files' prefix
  long trace_all = 0;  // the platform setting TOVEK_TRACE_ALL
  // A configuration value by key path; null when the path is missing.
  std::function<const config::Value*(std::string_view path)> setting;
  // The platform data directory; asked only when access_log:dir gives no directory.
  std::function<Expected<std::string, Error>()> data_directory;
  // Receives the console lines, and the few messages written before any subscriber exists.
  ConsoleWriter::Sink console;
  DailyFileWriter::Clock clock = [] { return std::chrono::system_clock::now(); };
};

struct AccessLogSettings {
  std::string dir;
  std::string filter;
  uint64_t max_files = DEFAULT_ACCESS_MAX_FILES;  // 0 keeps every file
  bool enabled = false;
};

struct LoggingSetup {
  std::unique_ptr<Subscriber> subscriber;
  std::string console_filter;  // the filter text in effect on the console
  AccessLogSettings access;
  // The event that reports the access-log state; it is emitted once the subscriber is installed.
  Level closing_level = Level::Debug;
  std::string closing_message;
};

Expected<LoggingSetup, Error> build_logging(const LoggingInputs& in);

// Installs the process-wide subscriber. Needs the loaded configuration store; called once.
Expected<void, Error> init_logging();

}  // namespace tovek::log
