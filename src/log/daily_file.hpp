#pragma once
// DailyFileWriter: appends timestamped lines to one file per UTC day in a directory, named
// PREFIX.YYYY-MM-DD.log, and keeps only the newest files of that name pattern.
//
// The time of a line is read under the writer's lock, at the moment of writing: the lines of a
// file are then in time order, and a line always lands in the file of its own date, even when two
// threads race across midnight. Everything else about the event was formatted before, by the
// thread that emitted it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::log {

class DailyFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates `dir` when it is missing and opens (or continues) today's file. `max_files` 0 keeps
  // every file; otherwise only the newest `max_files` files of the pattern stay. The error says
  // which directory or file could not be made.
  static Expected<std::unique_ptr<DailyFileWriter>, Error> open(
      std::filesystem::path dir, std::string prefix, uint64_t max_files,
      Clock clock = [] { return std::chrono::system_clock::now(); });

  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Writes the current time (RFC 3339, UTC, microseconds), a blank and `body`, which carries its
  // own line feed, with one write. Starts the file of a new date first when the date has changed.
  // Failures are not reported: a log line has no one to report to. When the new day's file cannot
  // be opened, lines go on into the previous one and the next write tries again.
  void write(std::string_view body);

  // "PREFIX.YYYY-MM-DD.log" for the date.
  std::string file_name(std::string_view date) const;
  // Whether `name` is a file of this writer's pattern.
  bool is_own_file(std::string_view name) const;

 private:
  DailyFileWriter(std::filesystem::path dir, std::string prefix, uint64_t max_files, Clock clock);
  Expected<void, Error> open_for(const std::string& date);
  void remove_old_files() const;

  const std::filesystem::path dir_;
  const std::string prefix_;
  const uint64_t max_files_;
  const Clock clock_;

  std::mutex mu_;
  int fd_ = -1;       // the open file of date_
  std::string date_;  // "YYYY-MM-DD"
};

}  // namespace tovek::log
