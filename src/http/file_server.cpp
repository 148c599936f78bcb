#include "http/file_server.hpp"

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "http/path_patterns.hpp"
#include "http/session/guards.hpp"
#include "log/log.hpp"
#include "util/path_segment.hpp"
#include "util/text.hpp"
#include "web/mime.hpp"
#include "web/request.hpp"

namespace tovek::http {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::file_server";
constexpr web::FieldValue kOneYear = "public, max-age=31536000, immutable";

// The request's path below the mount point as a relative name ('/' between its names), or none
// when a segment is refused. ".." removes the last name gathered so far and never climbs above the
// start; names starting with '.' pass here and are turned away before anything is looked up.
std::optional<std::string> relative_name(const web::Request& req) {
  auto segments = req.segments("path");
  if (!segments) return std::nullopt;
  auto path = path_segment::relative_path(*segments, true);
  if (!path) {
    TLOG_DEBUG(LOG_TARGET, "Refused path segment in {}.", req.raw_path());
    return std::nullopt;
  }
  return std::move(*path);
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool names_hidden(std::string_view name) { return name.starts_with('.') || name.find("/.") != std::string_view::npos; }

// Where a request for a directory without its trailing slash is sent.
std::string directory_location(const web::Request& req) {
  std::string_view path = req.raw_path();
  // A path that starts with "//" would read as another host's address ("//tovek/" is the host
  // "tovek"), so the redirect keeps only one leading slash.
  while (path.starts_with("//")) path.remove_prefix(1);
  std::string location(path);
  location += '/';
  if (auto query = req.raw_query()) {
    location += '?';
    location += *query;
  }
  return location;
}

bool wants_gzip(const web::Request& req) {
  for (std::string_view value : req.header_values("accept-encoding"))
    if (value.find("gzip") != std::string_view::npos && value.find("gzip;q=0") == std::string_view::npos)
      return true;
  return false;
}

web::Outcome<web::Response> redirect_to(const std::string& location) {
  auto answer = web::redirect_temporary(location);
  if (!answer) return web::forward(web::status::InternalServerError);
  return answer;
}

// The last component of a relative name with '/' between its components.
std::string_view base_name(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A path written the one plain way of asking for its name: no escapes, no empty, "." or ".."
// segment, at most a trailing slash (a directory's index). Only what such a request opens is
// kept, so that a name asked in an unusual spelling is served as ever but never fills the table.
bool plainly_spelt(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('%') != std::string_view::npos) return false;
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

using Kind = web::Directory::Kind;
using Seen = std::optional<web::Directory::Seen>;

// How long after a file last changed what was read of it is not kept. A file written again within
// the file system's timestamp tick (as coarse as two seconds, and the kernel's clock for them lags
// the system's) keeps its stamp, so its bytes read in that time could be the ones before the last
// write: they are read again on each request until the times are older than this.
constexpr std::chrono::seconds kRecent{3};

bool changed_recently(const web::FileStamp& stamp, std::chrono::system_clock::time_point read_at) {
  const std::int64_t horizon =
      std::chrono::duration_cast<std::chrono::nanoseconds>((read_at - kRecent).time_since_epoch()).count();
  return stamp.modified_ns >= horizon || stamp.changed_ns >= horizon;
}

// The files kept between requests below one held root, by their names below it: a small file's
// bytes, a larger one's open descriptor, each with the stamp it had when it was opened. A file is
// handed out only for the stamp a request's own stat has just seen; nothing here asks the file
// system.
class KeptFiles {
 public:
  // A file of at most this size is kept as its bytes; a larger one as its open descriptor.
  static constexpr std::uint64_t kInMemory = 64 * 1024;
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxOpen = 64;

  struct Found {
    web::File file;      // open when it is the one kept for the stamp asked
    bool known = false;  // something is kept for the name
  };
  // The file kept for `name` when it has the stamp `now` (none: the name is no regular file now).
  Found find(std::string_view name, const std::optional<web::FileStamp>& now) const {
    auto it = files_.find(name);
    if (it == files_.end()) return {};
    if (now && it->second.stamp() == *now) return {it->second, true};
    return {{}, true};
  }

  // Keeps `file` for `name` in place of whatever was kept, while there is room; with no file, or
  // no room, only lets the name's old file go. What it lets go is handed back, to be released
  // after the lock: closing a descriptor is a system call.
  web::File keep(std::string_view name, web::File file) {
    web::File old;
    if (auto it = files_.find(name); it != files_.end()) {
      old = std::move(it->second);
      count(old, false);
      files_.erase(it);
    }
    if (!file.is_open()) return old;
    const std::size_t bytes = file.bytes() ? file.bytes()->size() : 0;
    const bool open = !file.bytes();
    if (entries_ + 1 > kMaxEntries || bytes_ + bytes > kMaxBytes || (open && open_ + 1 > kMaxOpen)) return old;
    count(file, true);
    files_.emplace(std::string(name), std::move(file));
    return old;
  }

 private:
  void count(const web::File& file, bool add) {
    const std::size_t bytes = file.bytes() ? file.bytes()->size() : 0;
    const std::size_t open = file.bytes() ? 0 : 1;
    if (add) {
      ++entries_, bytes_ += bytes, open_ += open;
    } else {
      --entries_, bytes_ -= bytes, open_ -= open;
    }
  }
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::string, web::File, NameHash, std::equal_to<>> files_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  std::size_t open_ = 0;
};

}  // namespace

struct CustomResponseFileServer::Impl {
  fs::path root;
  std::string root_slash;  // the root's path and a slash, to which a name below it is joined
  bool dev_mode = false;
  Clock clock;
  Opener opener;

  // `name` opened below `dir` as a file to send: a directory or other non-regular file is refused.
  Expected<web::File, web::OpenError> open_below(const web::Directory& dir, const std::string& name) const {
    auto opened = opener(dir, name.c_str());
    if (!opened) return make_unexpected(std::move(opened.error()));
    if (opened->kind != Kind::Regular) return make_unexpected(web::OpenError::not_regular(dir.path() / name));
    return std::move(opened->file);
  }

  // The root held open and the files kept below it, under one lock that is never held while
  // asking the file system. A deploy may put another directory under the root's name at any time,
  // and a held descriptor would go on serving the old one, deleted or renamed. So a file opened
  // below the held root is sent only when it is the one the request's stat found through the
  // root's name; otherwise the name is compared (one stat) with the directory held, and opened
  // again when they differ, the files kept below the old one let go. The held directory cannot
  // have its inode number reused while it is held open, so an equal device and inode is the same
  // directory.
  mutable std::shared_mutex mutex;
  mutable std::shared_ptr<const web::Directory> held;
  mutable KeptFiles kept;

  // The directory the root names now; the error is the open's, of the root itself. A directory
  // put in its place between the stat and the open is the one opened, and is served: it is what
  // the name named last, and the next request's stat sees whether it is still there.
  Expected<std::shared_ptr<const web::Directory>, web::OpenError> held_root() const {
    auto now = web::Directory::identity_of(root);
    std::shared_ptr<const web::Directory> current;
    {
      std::shared_lock lock(mutex);
      current = held;
    }
    if (current && now && current->identity() == *now) return current;
    auto fresh = web::Directory::open(root);
    if (!fresh) return make_unexpected(std::move(fresh.error()));
    current = std::make_shared<const web::Directory>(std::move(*fresh));
    // Released after the lock: the old directory and the files kept below it.
    std::shared_ptr<const web::Directory> old_root;
    KeptFiles old_files;
    std::unique_lock lock(mutex);
    old_root = std::exchange(held, current);
    old_files = std::exchange(kept, KeptFiles{});
    return current;
  }

  // What `name` below the root is now: one stat through the root's name, so that a directory a
  // deploy put in the root's place is the one asked, with or without a held descriptor.
  Seen see(std::string_view name) const {
    char path[PATH_MAX];
    if (root_slash.size() + name.size() >= sizeof path) return std::nullopt;  // no stat could name it
    std::memcpy(path, root_slash.data(), root_slash.size());
    std::memcpy(path + root_slash.size(), name.data(), name.size());
    path[root_slash.size() + name.size()] = '\0';
    return web::Directory::see(path);
  }

  // The file to send for `name`, which `seen` says it is now: the one kept for it when it has the
  // same stamp, else the one opened below the held root, kept for the next request when `keepable`
  // and it is what `seen` saw. A name that turns out to lead out of the root yet to the very file
  // kept for it gets that file: its bytes are the ones already sent for the name.
  Expected<web::File, web::OpenError> open(const std::string& name, const Seen& seen, bool keepable) const {
    std::optional<web::FileStamp> now;
    if (seen && seen->kind == Kind::Regular) now = seen->stamp;
    std::shared_ptr<const web::Directory> dir;
    bool known = false;
    {
      std::shared_lock lock(mutex);
      KeptFiles::Found found = kept.find(name, now);
      if (found.file.is_open()) return std::move(found.file);
      known = found.known;
      dir = held;
    }
    // Before the open, so that a change made while the file is read is never older than this.
    const auto read_at = clock();
    Expected<web::File, web::OpenError> file = make_unexpected(web::OpenError{});
    if (dir) file = open_below(*dir, name);
    if (!dir || !file || !now || file->stamp() != *now) {
      auto current = held_root();
      if (!current) return make_unexpected(std::move(current.error()));
      if (*current != dir) {
        dir = std::move(*current);
        file = open_below(*dir, name);
      }
    }
    if (file && file->size() <= KeptFiles::kInMemory) {
      if (auto whole = file->read_whole()) file = std::move(*whole);
    }
    // A descriptor reads what the file holds when it is read; bytes read are kept only when a
    // later write cannot leave the stamp as it was.
    const bool keep = keepable && file && now && file->stamp() == *now &&
                      (file->bytes() ? !changed_recently(*now, read_at) : file->size() > KeptFiles::kInMemory);
    if (keep || known) {
      web::File let_go;
      std::unique_lock lock(mutex);
      if (held == dir) let_go = kept.keep(name, keep ? *file : web::File());
    }
    return file;
  }

  // How a file found for a name is sent: as the name's twin or as itself, and whether a twin exists.
  enum class Sent { Plain, PlainWithTwin, Twin };

  // The answer with the file, or error 404 when there is none to send. A file that is there but
  // cannot be sent is a fault of the directory that whoever looks after it must hear of. Which
  // file is sent depends on the request's Accept-Encoding whenever a twin exists, and a cache that
  // does not know it would hand one client's encoding to another: such an answer says so (Vary).
  // The content type is that of `name`, else (a twin of a name of no known type) that of the
  // name sent, `sent_name`.
  static web::Outcome<web::Response> send(Expected<web::File, web::OpenError> file, std::string_view name,
                                          std::string_view sent_name, Sent sent) {
    if (!file) {
      const web::OpenError& e = file.error();
      if (!e.missing()) TLOG_ERROR(LOG_TARGET, "Failed to open {}: {}", text::quoted(e.path.string()), e.reason);
      return web::forward(web::status::NotFound);
    }
    web::Response res = web::Response::file(std::move(*file));
    std::optional<web::FieldValue> type = web::mime_for_name(base_name(name));
    if (sent != Sent::Plain) res.add_header("Vary", "Accept-Encoding");
    if (sent == Sent::Twin) res.add_header("content-encoding", "gzip");
    if (!type) type = web::mime_for_name(base_name(sent_name));
    res.add_header("Content-Type", type.value_or(web::kOctetStream));
    return res;
  }

  // The static-file part: the path rules, then the file or the redirect. `name` is the relative
  // name ("" for the root); each name the answer depends on (the name, its twin) is asked once,
  // and only the file sent is opened, or taken from what is kept.
  web::Outcome<web::Response> serve_file(const web::Request& req, bool gzip) const {
    auto relative = relative_name(req);
    if (!relative || names_hidden(*relative)) return web::forward(web::status::NotFound);
    const bool keepable = plainly_spelt(req.raw_path());
    std::string name = std::move(*relative);

    Seen plain;
    if (!name.empty()) plain = see(name);
    if (name.empty() || (plain && plain->kind == Kind::Directory)) {
      if (!req.raw_path().ends_with('/')) return redirect_to(directory_location(req));
      name = name.empty() ? std::string("index.html") : name + "/index.html";
      plain = see(name);
    }
    const std::string twin_name = name + ".gz";
    const Seen twin = see(twin_name);

    bool twin_regular = twin && twin->kind == Kind::Regular;
    if (twin_regular && gzip) {
      Expected<web::File, web::OpenError> file = open(twin_name, twin, keepable);
      // A twin gone between its stat and its open (renamed in and removed again by a deploy, or
      // a directory put in its place) is answered as what its name names at the open: no twin,
      // so the file itself with the fields of a file that has none.
      const bool gone = !file && (file.error().missing() || file.error().kind == web::OpenError::Kind::NotRegular);
      if (!gone) return send(std::move(file), name, twin_name, Sent::Twin);
      twin_regular = false;
    }
    return send(open(name, plain, keepable), name, name, twin_regular ? Sent::PlainWithTwin : Sent::Plain);
  }
};

namespace {

bool auth_requested(const web::Request& req) {
  auto auth = req.query_value("auth");
  return auth && *auth && **auth == "true";
}

// The answer once a session was asked for where the request wants one: the redirects of the
// client's own names, else the file with the fields of every client file.
web::Outcome<web::Response> answer(const CustomResponseFileServer::Impl& self, const web::Request& req) {
  const std::string_view path = req.raw_path();
  if (path == "/tovek" || path == "/tovek/index.html") {
    std::string location = "/tovek/";
    if (auto query = req.raw_query()) {
      location += '?';
      location += *query;
    }
    return web::redirect_found(location);
  }

  web::Outcome<web::Response> served = self.serve_file(req, wants_gzip(req));
  if (!served) {
    // A missing file is answered by the error handler at once rather than by a later route.
    if (served.is_forward() && served.status() == web::status::NotFound) return web::error(web::status::NotFound);
    return served.declined();
  }
  web::Response& res = *served;
  // The file's answer holds only the fields of the file sent, none of the names below.
  res.add_header("x-tovek-resource", "true");
  if (path.starts_with("/tovek/sw-bundle")) res.add_header("service-worker-allowed", "/");
  res.add_header("cross-origin-embedder-policy", "require-corp");
  res.add_header("cross-origin-opener-policy", "same-origin");
  if (!self.dev_mode) res.add_header("cross-origin-resource-policy", "same-origin");

  // By the name asked for: the path's last segment, as the router decoded it.
  const std::span<const std::string_view> segments = req.path_segments();
  if (res.status().code == 200 && !segments.empty()) {
    if (is_hashed_asset(segments.back()))
      res.add_header("cache-control", kOneYear);
    else if (is_protected_path(path))
      res.add_header("cache-control", "no-store");
    else
      res.add_header("cache-control", "public");
  }
  return served;
}

// A coroutine only for the session it may ask for, the rest in answer(): what this frame holds
// stays small enough for the allocator's cache of frames.
web::Task<web::Outcome<web::Response>> serve(std::shared_ptr<const CustomResponseFileServer::Impl> self,
                                             web::Request& req) {
  if (req.raw_path() == "/tovek/" && auth_requested(req)) {
    // A failing guard (its state missing) serves the page as if there were a session.
    auto guard = co_await session::UnauthenticatedSession::from_request(req);
    if (guard) co_return web::redirect_found("/login");
  }
  co_return answer(*self, req);
}

}  // namespace

Expected<CustomResponseFileServer, Error> CustomResponseFileServer::create(fs::path root,
                                                                          const config::ConfigStore* store,
                                                                          Clock clock, Opener opener) {
  if (!directory_at(root)) {
    TLOG_ERROR(LOG_TARGET, "FileServer path is not a directory.");
    TLOG_DEBUG(LOG_TARGET, "FileServer path is not a directory: {}", root.string());
    return make_unexpected(Error("FileServer path is not a directory: " + root.string()));
  }
  auto impl = std::make_shared<Impl>();
  impl->root = root;
  impl->root_slash = root.native() + '/';
  impl->dev_mode = (store ? config::get_bool(*store, "devMode") : config::get_bool("devMode")).value_or(false);
  impl->clock = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  impl->opener = opener ? std::move(opener) : Opener([](const web::Directory& dir, const char* relative) {
    return dir.open_below(relative);
  });
  return CustomResponseFileServer(std::move(impl));
}

const fs::path& CustomResponseFileServer::root() const { return impl_->root; }

web::Route CustomResponseFileServer::route() const {
  return web::Route{.name = "CustomResponseFileServer: " + impl_->root.string(),
                    .method = web::Method::Get,
                    .uri = "/<path..>",
                    .rank = 10,
                    .format = std::nullopt,
                    .handler = [self = *this](web::Request& req) { return self.serve_static(req); }};
}

web::Task<web::Outcome<web::Response>> CustomResponseFileServer::serve_static(web::Request& req) const {
  return serve(impl_, req);
}

}  // namespace tovek::http
