#include "web/file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "util/text.hpp"

namespace tovek::web {

namespace {

namespace fs = std::filesystem;

OpenError system_error(const fs::path& path, int code) {
  const bool missing = code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG;
  return {missing ? OpenError::Kind::Missing : OpenError::Kind::Failed, code, path,
          std::system_category().message(code)};
}

OpenError outside(const fs::path& path, const fs::path& root) {
  return {OpenError::Kind::Outside, 0, path, "leads out of " + text::quoted(root.string())};
}

// O_NONBLOCK: opening a pipe that stands in the directory would otherwise wait for a writer; on a
// regular file the flag changes nothing.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

FileStamp stamp_of(const struct stat& st) {
  constexpr std::int64_t kNs = 1'000'000'000;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

// The File for an open descriptor: regular files only; closes `fd` otherwise.
Expected<File, OpenError> regular(int fd, const fs::path& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return make_unexpected(system_error(name, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_unexpected(OpenError::not_regular(name));
  }
  return File::adopt(fd, stamp_of(st));
}

// Opens `relative` below the directory `dir` in one step of the kernel, which refuses any way out
// of it: "..", absolute links and links that lead elsewhere (EXDEV). No link can be swapped in
// between a check and the open, since there is no separate check. The descriptor, or -1 with errno.
int open_confined(int dir, const char* relative) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, relative, &how, sizeof how));
}

Directory::Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Directory::Kind::Regular;
  if (S_ISDIR(mode)) return Directory::Kind::Directory;
  return Directory::Kind::Other;
}

}  // namespace

Expected<File, OpenError> File::open(const fs::path& path) {
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) return make_unexpected(system_error(path, errno));
  return regular(fd, path);
}

Expected<File, OpenError> File::open_beneath_by_real_path(const fs::path& root, const fs::path& relative) {
  const fs::path whole = root / relative;
  if (relative.is_absolute()) return make_unexpected(outside(whole, root));
  // A name that cannot be resolved is reported for what it is, so that a missing file stays a
  // missing file and not one that lies outside.
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return make_unexpected(system_error(root, ec.value()));
  const fs::path real = fs::canonical(whole, ec);
  if (ec) return make_unexpected(system_error(whole, ec.value()));
  const std::string& r = real_root.native();
  const std::string& f = real.native();
  const bool below = f.size() > r.size() && f.compare(0, r.size(), r) == 0 && (r.back() == '/' || f[r.size()] == '/');
  if (!below) return make_unexpected(outside(whole, root));
  auto file = open(real);
  if (!file) file.error().path = whole;
  return file;
}

struct File::Content {
  UniqueFd fd;
  std::string bytes;  // the content, when `fd` holds none
  FileStamp stamp;
};

File File::adopt(int fd, const FileStamp& stamp) {
  auto content = std::make_shared<Content>();
  content->fd = UniqueFd(fd);
  content->stamp = stamp;
  return File(std::move(content));
}

File File::of_bytes(std::string bytes) {
  auto content = std::make_shared<Content>();
  content->stamp.size = bytes.size();
  content->bytes = std::move(bytes);
  return File(std::move(content));
}

const FileStamp& File::stamp() const {
  static const FileStamp none;
  return content_ ? content_->stamp : none;
}

int File::native() const { return content_ ? content_->fd.get() : -1; }

const std::string* File::bytes() const { return content_ && !content_->fd.valid() ? &content_->bytes : nullptr; }

std::optional<File> File::read_whole() const {
  if (!content_) return std::nullopt;
  if (!content_->fd.valid()) return *this;
  auto content = std::make_shared<Content>();
  content->stamp = content_->stamp;
  content->bytes.resize(static_cast<std::size_t>(content_->stamp.size));
  std::size_t got = 0;
  while (got < content->bytes.size()) {
    const ssize_t n = ::pread(content_->fd.get(), content->bytes.data() + got, content->bytes.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return File(std::move(content));
}

bool File::unchanged() const {
  if (!content_) return false;
  if (!content_->fd.valid()) return true;
  struct stat st {};
  if (::fstat(content_->fd.get(), &st) != 0) return false;
  FileStamp now = stamp_of(st);
  // A file that has lost its last name (removed, or renamed over by its next version, as a deploy
  // puts one in place) keeps its bytes, and losing the name moved its change time: only a write
  // through a descriptor still open could change it now, and a write moves the modification time.
  if (st.st_nlink == 0) now.changed_ns = content_->stamp.changed_ns;
  return now == content_->stamp;
}

OpenError OpenError::not_regular(fs::path path) {
  return {Kind::NotRegular, 0, std::move(path), "not a regular file"};
}

Expected<Directory, OpenError> Directory::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(system_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return make_unexpected(system_error(path, e));
  }
  return Directory(fd, Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   path);
}

std::optional<Directory::Identity> Directory::identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<Directory::Seen> Directory::see(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return Seen{kind_of_mode(st.st_mode), stamp_of(st)};
}

Expected<Directory::Opened, OpenError> Directory::open_below(const char* relative) const {
  int fd = open_confined(fd_.get(), relative);
  if (fd < 0) {
    const int error = errno;
    if (error == EXDEV) return make_unexpected(outside(path_ / relative, path_));
    if (error != ENOSYS && error != EPERM) return make_unexpected(system_error(path_ / relative, error));
    // A kernel without openat2, or a filter that refuses it.
    auto file = File::open_beneath_by_real_path(path_, relative);
    if (file) return Opened{Kind::Regular, std::move(*file)};
    if (file.error().kind != OpenError::Kind::NotRegular) return make_unexpected(std::move(file.error()));
    return Opened{kind_of(relative).value_or(Kind::Other), File()};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return make_unexpected(system_error(path_ / relative, e));
  }
  Opened out;
  out.kind = kind_of_mode(st.st_mode);
  if (out.kind == Kind::Regular)
    out.file = File::adopt(fd, stamp_of(st));
  else
    ::close(fd);
  return out;
}

std::optional<Directory::Kind> Directory::kind_of(const char* relative) const {
  struct stat st {};
  if (::fstatat(fd_.get(), relative, &st, 0) != 0) return std::nullopt;
  return kind_of_mode(st.st_mode);
}

}  // namespace tovek::web
