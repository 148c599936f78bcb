#pragma once
// The settings file jurix.ini in the data directory: NAME=VALUE lines, blank lines and comments
// that start with '#' or ';'. Names compare case-insensitively (ASCII); blanks around names and
// values are dropped. A name that appears twice keeps its first place and its last value.
//
// The stand-in's own settings live here too:
//   ServerName               this server's canonical name, e.g. CN=Server1/O=Example
//   JurixFault.<operation>   makes the named operation answer the given status (decimal or 0x
//                            hex), e.g. JurixFault.jurix_mq_create=262; for tests
//   ConsoleLogMaxBytes       size past which console.log is rotated to console.log.1

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace jurix::settings {

inline constexpr std::string_view kFileName = "jurix.ini";
inline constexpr std::string_view kServerName = "ServerName";
inline constexpr std::string_view kFaultPrefix = "JurixFault.";
inline constexpr std::string_view kConsoleLogMaxBytes = "ConsoleLogMaxBytes";

struct Entry {
  std::string name;  // as written
  std::string value;
};

struct Data {
  std::vector<Entry> entries;                       // file order, one per name
  std::unordered_map<std::string, size_t> index;    // lower-case name -> entry
  std::unordered_map<std::string, JSTATUS> faults;  // lower-case operation -> status

  const std::string* find(std::string_view name) const;
};

struct ParseError {
  int line = 0;  // 1-based
  std::string reason;
};

tl::expected<Data, ParseError> parse(std::string_view text);

// Rules for what `jurixadm set` may write; parse() applies the same ones.
std::optional<std::string> check_name(std::string_view name);    // the reason, when invalid
std::optional<std::string> check_value(std::string_view value);  // the reason, when invalid

// The file read and parsed. A line that does not parse gives JERR_SETTINGS_FILE with the message
// "<path>, line <n>: <reason>"; a file that cannot be read gives JERR_SETTINGS_FILE too.
Result<Data> load_file(const std::filesystem::path& path);

// Edits of the file: the first line of that name gets the new value (the others go), or a line is
// appended; comments and order stay. The file is replaced atomically and keeps mode 0600.
Result<void> set_value(const std::filesystem::path& path, std::string_view name,
                       std::string_view value);
// Answers false when no such setting was there.
Result<bool> unset_value(const std::filesystem::path& path, std::string_view name);
// Writes a new file (fails when one exists).
Result<void> create_file(const std::filesystem::path& path, const std::vector<Entry>& entries);

// A running process's view of the file. current() looks at the file's identity (inode, size,
// modification time) at most once per kCheckInterval and re-reads it when it changed, so a change
// made by `jurixadm set` is seen at once without costing a read per call. A file that stops
// parsing keeps the last good settings; `report` hears about it once per change of the file.
class Live {
 public:
  static constexpr std::chrono::milliseconds kCheckInterval{10};

  // Reads the file; its errors are those of load_file().
  static Result<std::unique_ptr<Live>> open(std::filesystem::path path,
                                           std::function<void(const std::string&)> report);

  std::shared_ptr<const Data> current();

  // The status the fault setting gives the operation `op`, 0 when none.
  JSTATUS fault(std::string_view op);

 private:
  struct Stamp {
    ino_t inode = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& path);
  Live() = default;

  std::filesystem::path path_;
  std::function<void(const std::string&)> report_;
  std::mutex lock_;
  std::shared_ptr<const Data> data_;
  Stamp seen_;  // the file's identity at the last read, whether it parsed or not
  std::chrono::steady_clock::time_point next_check_;
};

}  // namespace jurix::settings
