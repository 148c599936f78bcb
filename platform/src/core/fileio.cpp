/*
 * Wraps POSIX file calls so that callers get whole-file operations and error text instead of
 * errno. Both replace and create_exclusive go through write_new, which creates, writes and
 * flushes; replace adds a rename on top.
 */
#include "core/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jurix::fileio {

std::string errno_text(int err) { return std::strerror(err); }

bool write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again. A short
      // write is not an error: the loop goes on with the rest.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

tl::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
tl::expected<void, std::string> write_new(const std::filesystem::path& path, std::string_view content,
                                          mode_t mode, int extra_flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, mode);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  // fsync comes before replace renames the file, so the new name does not appear ahead of its
  // content. On failure the partial file is removed.
  if (!write_fully(fd, content.data(), content.size()) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return tl::unexpected(errno_text(err));
  }
  if (::close(fd) != 0) return tl::unexpected(errno_text(errno));
  return {};
}
}  // namespace

tl::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode) {
  std::filesystem::path tmp = path;
  // The same directory keeps the rename within one file system, and the process ID keeps processes
  // apart: x.conf becomes x.conf.tmp.123. A leftover of that name is unlinked first, or O_EXCL
  // would fail.
  tmp += ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (auto w = write_new(tmp, content, mode, O_EXCL); !w) return w;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(errno_text(err));
  }
  return {};
}

tl::expected<void, std::string> create_exclusive(const std::filesystem::path& path,
                                                 std::string_view content, mode_t mode) {
  return write_new(path, content, mode, O_EXCL);
}

}  // namespace jurix::fileio
