#pragma once
// Where deploy databases are built: a private directory of this user under the system temporary
// directory, so that a file there is always one this task built, and the file names in it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::http {

// The deploy directory's fixed name: "tovek-deploy-<uid>" in the system temporary directory.
std::filesystem::path deploy_directory();

// The directory one run builds its deploy databases in. The fixed one while it is private to this
// user (made when absent); once it is not (any local user can make that name first, or open it),
// it is left as it is and the run builds in a fresh private directory of its own beside it, named
// after it (make_private_directory), with a warning that names both. A fresh directory that has
// gone (another run's start removed it) is replaced by another.
class DeployDirectory {
 public:
  explicit DeployDirectory(std::filesystem::path fixed = deploy_directory()) : fixed_(std::move(fixed)) {}
  Expected<std::filesystem::path, Error> get();

 private:
  std::mutex mutex_;
  const std::filesystem::path fixed_;
  std::optional<std::filesystem::path> own_;  // once the fixed one was refused
};

// Whether a name of the temporary directory is one that a run made for itself in place of the
// fixed `deploy_dir_name`: the fixed name, '.' and six letters or digits.
bool is_run_deploy_directory(std::string_view name, std::string_view deploy_dir_name);

// "deploy_" + the organisation + ".jdb", the organisation made safe for a file name: the bytes
// [A-Za-z0-9 _.-] stay, every other byte becomes "%" and two upper-case hex digits, so no name
// can reach another directory or file ("a/b" is "deploy_a%2Fb.jdb"). None for an empty name or
// ".".
std::optional<std::string> deploy_file_name(std::string_view organisation);

// A database is built under its file name with this suffix and renamed once it is complete, so
// the final name never stands for a half-built file.
inline constexpr std::string_view DEPLOY_BUILDING_SUFFIX = ".part";

// Whether a file of the deploy directory is one that start-up removes: "deploy_*.jdb", finished,
// or "deploy_*.jdb.part", left by a build that was cut short.
bool is_deploy_file(std::string_view file_name);

}  // namespace tovek::http
