#include "web/response.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/uri.hpp"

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

namespace {
Response with_bytes(std::string_view type, std::string body) {
  Response r(200);
  r.headers().add("Content-Type", std::string(type));
  r.set_body(BytesBody{std::move(body)});
  return r;
}

Outcome<Response> redirect(Status s, std::string_view target) {
  if (!is_valid_uri_reference(target)) return error(500);
  Response r(s);
  r.headers().add("Location", std::string(target));
  return r;
}
}  // namespace

Response Response::text(std::string body) { return with_bytes("text/plain; charset=utf-8", std::move(body)); }
Response Response::html(std::string body) { return with_bytes("text/html; charset=utf-8", std::move(body)); }
Response Response::json(std::string body) { return with_bytes("application/json", std::move(body)); }
Response Response::bytes(std::string content_type, std::string body) {
  return with_bytes(content_type, std::move(body));
}
Response Response::empty(Status s) { return Response(s); }
Response Response::file(File f) {
  Response r(200);
  r.set_body(FileBody{std::move(f)});
  return r;
}
Response Response::stream(Status s, StreamNext next, std::optional<std::uint64_t> length) {
  Response r(s);
  r.set_body(StreamBody{std::move(next), length});
  return r;
}
Response Response::websocket(WsHandler handler) {
  Response r(101);
  r.set_body(WebSocketBody{std::move(handler)});
  return r;
}

Outcome<Response> redirect_found(std::string_view target) { return redirect(302, target); }
Outcome<Response> redirect_temporary(std::string_view target) { return redirect(307, target); }

Response default_response(Status s) {
  std::string text = std::to_string(s.code);
  if (!s.reason().empty()) {
    text += ' ';
    text += s.reason();
  }
  Response r = Response::html("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + text +
                              "</title></head><body><h1>" + text + "</h1></body></html>\n");
  r.set_status(s);
  return r;
}

}  // namespace tovek::web
