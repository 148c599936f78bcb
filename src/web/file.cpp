#include "web/file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovek::web {

namespace {

// The File for an open descriptor: regular files only; closes `fd` otherwise.
Expected<File, Error> regular(int fd, const std::filesystem::path& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return make_unexpected(Error(name.string() + ": " + std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_unexpected(Error(name.string() + ": not a regular file"));
  }
  return File::adopt(fd, static_cast<std::uint64_t>(st.st_size));
}

// Whether the real path of `file` lies strictly below the real path of `root`.
bool canonically_below(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::error_code ec;
  auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return false;
  auto real = std::filesystem::canonical(file, ec);
  if (ec) return false;
  const std::string& r = real_root.native();
  const std::string& f = real.native();
  if (f.size() <= r.size() || f.compare(0, r.size(), r) != 0) return false;
  return r.back() == '/' || f[r.size()] == '/';
}

}  // namespace

Expected<File, Error> File::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(Error(path.string() + ": " + std::strerror(errno)));
  return regular(fd, path);
}

Expected<File, Error> File::open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  const std::filesystem::path whole = root / relative;
  if (relative.is_absolute()) return make_unexpected(Error(whole.string() + ": not below " + root.string()));
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return make_unexpected(Error(root.string() + ": " + std::strerror(errno)));
  // The kernel resolves the whole name in one step and refuses any way out of the directory: "..",
  // absolute links and links that lead elsewhere. No link can be swapped in between a check and
  // the open, since there is no separate check.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  int error = errno;
  ::close(dir);
  if (fd >= 0) return regular(static_cast<int>(fd), whole);
  if (error != ENOSYS && error != EPERM) return make_unexpected(Error(whole.string() + ": " + std::strerror(error)));
  // A kernel without openat2 (or a filter that refuses it): compare real paths, then open the
  // real path that was compared.
  if (!canonically_below(root, whole)) return make_unexpected(Error(whole.string() + ": not below " + root.string()));
  std::error_code ec;
  return open(std::filesystem::canonical(whole, ec));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}
int File::release() { return std::exchange(fd_, -1); }

}  // namespace tovek::web
