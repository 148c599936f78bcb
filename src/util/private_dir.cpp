/*
 * Makes or checks a directory closed to other users. The second function picks a fresh random name
 * and passes the result through the first, so both succeed only after the same tests of type,
 * owner and mode.
 */
#include "util/private_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovek {

Expected<void, Error> check_private_directory(const std::filesystem::path& path, bool create) {
  struct stat st {};
  // lstat looks at a symbolic link itself; stat would follow it and hide it from the type test
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create)
      return make_unexpected(Error(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    // Another process may create the path after the first lstat, so EEXIST is no failure: the
    // second lstat reads what is there and the tests below judge it.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return make_unexpected(
          Error(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno))));
    if (::lstat(path.c_str(), &st) != 0)
      return make_unexpected(Error(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return make_unexpected(Error(fmt::format("{} is not a directory", path.string())));
  if (st.st_uid != ::geteuid())
    return make_unexpected(Error(fmt::format("{} belongs to another user", path.string())));
  // Any group or other bit refuses: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0)
    return make_unexpected(
        Error(fmt::format("{} can be reached by other users (mode {:o})", path.string(),
                          st.st_mode & 0777)));
  return {};
}

Expected<std::filesystem::path, Error> make_private_directory(const std::filesystem::path& base) {
  std::string name = base.string() + ".XXXXXX";
  // mkdtemp writes the chosen letters over the X's in place, so `name` then holds the real path.
  if (::mkdtemp(name.data()) == nullptr)
    return make_unexpected(Error(fmt::format("cannot create {}: {}", name, std::strerror(errno))));
  std::filesystem::path made(name);
  if (auto ok = check_private_directory(made, false); !ok) return make_unexpected(std::move(ok.error()));
  return made;
}

}  // namespace tovek
