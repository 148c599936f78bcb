/*
 * Finds the data directory and refuses one that is unfit for use. resolve() only computes a path
 * and does not require it to exist; check() then looks at the directory itself, and
 * check_private_file() applies the same permission rule to a single file. Failures carry
 * JERR_DATA_DIRECTORY and a message.
 */
#include "core/datadir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fileio.hpp"

namespace jurix::datadir {

std::filesystem::path resolve() {
  const char* env = std::getenv("JURIX_DATA");
  // An empty JURIX_DATA counts as unset.
  std::filesystem::path p = (env && *env) ? std::filesystem::path(env) : std::filesystem::path("data");
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // Normalizing works on the text alone: /srv/a/../b becomes /srv/b without following symbolic
  // links.
  return (ec ? p : abs).lexically_normal();
}

Result<void> check(const std::filesystem::path& dir) {
  std::string shown = dir.string();
  // Drops one trailing slash so it neither shows in messages nor counts toward the length limit;
  // "/" itself stays.
  if (!shown.empty() && shown.size() > 1 && shown.back() == '/') shown.pop_back();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return fail(JERR_DATA_DIRECTORY,
                  fmt::format("the data directory {} does not exist; run `jurixadm init` to create it",
                              shown));
    return fail(JERR_DATA_DIRECTORY,
                fmt::format("the data directory {} cannot be used: {}", shown, fileio::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return fail(JERR_DATA_DIRECTORY, fmt::format("the data directory {} is not a directory", shown));
  // Mode 0775 is refused for its group write bit, 0755 passes: reading by others is not tested
  // here.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(JERR_DATA_DIRECTORY,
                fmt::format("the data directory {} is writable by group or others; make it private "
                            "(chmod 700)",
                            shown));
  if (shown.size() > kMaxPathBytes)
    return fail(JERR_DATA_DIRECTORY,
                fmt::format("the data directory path is longer than {} bytes: {}", kMaxPathBytes, shown));
  return {};
}

Result<void> check_private_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};  // absent: whoever needs it says so
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(JERR_DATA_DIRECTORY,
                fmt::format("{} is writable by group or others; make it private (chmod 600)",
                            file.string()));
  return {};
}

}  // namespace jurix::datadir
