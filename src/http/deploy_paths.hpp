#pragma once
// Where deploy databases are built: a private directory of this user under the system temporary
// directory, so that a file there is always one this task built, and the file names in it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::http {

std::filesystem::path deploy_directory();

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
