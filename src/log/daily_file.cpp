/*
 * Appends timestamped lines to one log file per UTC day and prunes old files. Opening the writer
 * also opens its first file; after that each write compares its own date with the open file's and
 * switches when they differ, and each switch prunes. One mutex covers the clock reading, the
 * switch and the output, so threads sharing a writer don't mix their lines.
 */
#include "log/daily_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "log/format.hpp"

namespace tovek::log {
namespace {

constexpr std::string_view kSuffix = ".log";
constexpr size_t kDateLength = 10;  // YYYY-MM-DD

// Checks the shape only: "2024-13-99" passes.
bool is_date(std::string_view s) {
  if (s.size() != kDateLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// A write may take only part of the data, so the loop goes on with the rest; an interrupted call
// is retried, and another error drops what is left without a report.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, std::string prefix, uint64_t max_files,
                                 Clock clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_files_(max_files),
      clock_(std::move(clock)) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<std::unique_ptr<DailyFileWriter>, Error> DailyFileWriter::open(
    std::filesystem::path dir, std::string prefix, uint64_t max_files, Clock clock) {
  std::unique_ptr<DailyFileWriter> w(
      new DailyFileWriter(std::move(dir), std::move(prefix), max_files, std::move(clock)));
  // Declared after w, so on the failure return the mutex is unlocked before the writer that holds
  // it is destroyed.
  std::lock_guard lock(w->mu_);
  if (auto r = w->open_for(format_utc_date(w->clock_())); !r) return unexpected(r.error());
  return w;
}

std::string DailyFileWriter::file_name(std::string_view date) const {
  return fmt::format("{}.{}{}", prefix_, date, kSuffix);
}

bool DailyFileWriter::is_own_file(std::string_view name) const {
  // The length check keeps the index and substr below in range. With prefix "access" a name has 6
  // + 1 + 10 + 4 = 21 characters.
  if (name.size() != prefix_.size() + 1 + kDateLength + kSuffix.size()) return false;
  if (!name.starts_with(prefix_) || name[prefix_.size()] != '.' || !name.ends_with(kSuffix))
    return false;
  return is_date(name.substr(prefix_.size() + 1, kDateLength));
}

Expected<void, Error> DailyFileWriter::open_for(const std::string& date) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec)
    return unexpected(Error(fmt::format("Could not create the access-log directory {}: {}",
                                        dir_.string(), ec.message())));
  const auto path = dir_ / file_name(date);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return unexpected(Error(fmt::format("Could not open the access-log file {}: {}",
                                        path.string(), std::strerror(err))));
  }
  // The old file is closed only once the new one is open, so a failure above leaves fd_ and date_
  // unchanged and the next write tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  remove_old_files();
  return {};
}

void DailyFileWriter::remove_old_files() const {
  // Zero means no limit.
  if (max_files_ == 0) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (is_own_file(name) && it->is_regular_file(kind_ec)) names.push_back(std::move(name));
  }
  if (names.size() <= max_files_) return;
  // The date in the name orders the files; the newest come first.
  std::sort(names.begin(), names.end(), std::greater<>());
  const std::string current = file_name(date_);
  // With max_files_ 3 and five names, indexes 3 and 4 are removed.
  for (size_t i = max_files_; i < names.size(); ++i) {
    // A clock set back can make the open file look old; it is never the one to go.
    if (names[i] == current) continue;
    std::filesystem::remove(dir_ / names[i], ec);
  }
}

void DailyFileWriter::write(std::string_view body) {
  std::lock_guard lock(mu_);
  std::string line = format_utc_timestamp(clock_());
  line += ' ';
  line += body;
  // The date is cut from the line's own timestamp, so a line stamped just after midnight selects
  // the new day's file.
  const std::string date = line.substr(0, kDateLength);
  if (date != date_) (void)open_for(date);  // on failure the old file goes on
  if (fd_ >= 0) write_all(fd_, line);
}

}  // namespace tovek::log
