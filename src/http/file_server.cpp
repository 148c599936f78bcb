#include "http/file_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/path_patterns.hpp"
#include "http/session/guards.hpp"
#include "log/log.hpp"
#include "util/path_segment.hpp"
#include "util/text.hpp"
#include "web/mime.hpp"
#include "web/request.hpp"
#include "web/uri.hpp"

namespace tovek::http {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::file_server";
constexpr std::string_view kOneYear = "public, max-age=31536000, immutable";

// The request's path below the mount point as a relative path, or none when a segment is refused.
// ".." removes the last name gathered so far and never climbs above the start; names starting
// with '.' pass here and are turned away before anything is looked up.
std::optional<fs::path> relative_path(const web::Request& req) {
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

bool names_hidden(const fs::path& path) {
  for (const fs::path& part : path)
    if (!part.empty() && part.native().front() == '.') return true;
  return false;
}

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

// The answer with a found file: the headers chosen for it, and the content type of the name sent
// when they gave none.
web::Response file_answer(web::File file, const web::Headers& headers, std::string_view sent_name) {
  web::Response res = web::Response::file(std::move(file));
  for (const web::Header& h : headers) res.set_header(h.name, h.value);
  if (!res.has_header("Content-Type"))
    res.set_header("Content-Type", std::string(web::mime_for_name(sent_name).value_or(web::kOctetStream)));
  return res;
}

// The last component of a relative name with '/' between its components.
std::string_view base_name(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The last non-empty segment of the raw path, decoded; none when there is none.
std::optional<std::string> last_segment(std::string_view raw_path) {
  auto segments = web::split_path(raw_path);
  if (segments.empty()) return std::nullopt;
  return web::decode_segment(segments.back());
}

// A path written the one plain way of asking for its name: no escapes, no empty, "." or ".."
// segment, no trailing slash. Only such paths are remembered, so that the many spellings of one
// name cannot fill the table of answers.
bool plainly_spelt(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/' || path.find('%') != std::string_view::npos)
    return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The answers for content-hashed names below one held root, by the request's path and whether
// the client takes gzip. Such a name changes with its content, so while the root is the same
// directory its answer stays what it was: a repeated request is answered without opening, asking
// about or reading anything. A deploy that puts another directory in the root's place makes
// another held root, with a table of its own, and the old answers go with the old root.
class HashedAnswers {
 public:
  // A file of at most this size is kept as its bytes; a larger one as its open descriptor.
  static constexpr std::uint64_t kInMemory = 64 * 1024;
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxOpen = 64;

  // The answer remembered for the path, or none.
  std::optional<web::Response> find(std::string_view path, bool gzip) const {
    std::shared_ptr<const Entry> entry;
    {
      std::shared_lock lock(mutex_);
      const auto& table = tables_[gzip];
      auto it = table.find(path);
      if (it == table.end()) return std::nullopt;
      entry = it->second;
    }
    web::Response res(200);
    if (entry->file.is_open()) {
      const int fd = ::fcntl(entry->file.native(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::nullopt;
      res.set_body(web::FileBody{web::File::adopt(fd, entry->file.size())});
    } else {
      res.set_body(web::BytesBody{entry->bytes});
    }
    res.headers() = entry->headers;
    return res;
  }

  // Remembers `res`, the answer with a file for the path, while there is room.
  void remember(std::string_view path, bool gzip, const web::Response& res) {
    const auto* body = std::get_if<web::FileBody>(&res.body());
    if (!body || res.status().code != 200 || !plainly_spelt(path)) return;
    {
      std::shared_lock lock(mutex_);
      if (full_ || tables_[gzip].contains(path)) return;
    }
    auto entry = std::make_shared<Entry>();
    entry->headers = res.headers();
    const web::File& file = body->file;
    const std::uint64_t size = file.size();
    if (size <= kInMemory) {
      entry->bytes.resize(static_cast<std::size_t>(size));
      std::size_t got = 0;
      while (got < entry->bytes.size()) {
        const ssize_t n = ::pread(file.native(), entry->bytes.data() + got, entry->bytes.size() - got,
                                  static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // shrunk or unreadable: this answer is not one to repeat
        got += static_cast<std::size_t>(n);
      }
    } else {
      const int fd = ::fcntl(file.native(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return;
      entry->file = web::File::adopt(fd, size);
    }
    std::lock_guard lock(mutex_);
    const bool open = entry->file.is_open();
    if (entries_ + 1 > kMaxEntries || bytes_ + entry->bytes.size() > kMaxBytes || (open && open_ + 1 > kMaxOpen)) {
      // Stop adding: what is kept already stays, and the rest takes the ordinary way.
      full_ = entries_ + 1 > kMaxEntries || bytes_ + entry->bytes.size() > kMaxBytes;
      return;
    }
    if (!tables_[gzip].emplace(std::string(path), entry).second) return;
    ++entries_;
    bytes_ += entry->bytes.size();
    if (open) ++open_;
  }

 private:
  struct Entry {
    web::Headers headers;
    std::string bytes;  // the body, unless `file` is open
    web::File file;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<const Entry>, PathHash, std::equal_to<>>;

  mutable std::shared_mutex mutex_;
  Table tables_[2];  // without gzip, with it
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  std::size_t open_ = 0;
  bool full_ = false;
};

// A root held open and the answers remembered below it.
struct HeldRoot {
  explicit HeldRoot(web::Directory d) : dir(std::move(d)) {}
  web::Directory dir;
  HashedAnswers answers;
};

}  // namespace

struct CustomResponseFileServer::Impl {
  using Kind = web::Directory::Kind;

  fs::path root;
  bool dev_mode = false;

  // The root held open, and the lock that guards the pointer (never held while asking the file
  // system). A deploy may replace the directory under its name at any time, and a held descriptor
  // would go on serving the old one, deleted or renamed: every request compares what the name
  // names now (one stat) with the directory held, and opens the name again when they differ. The
  // held directory cannot have its inode number reused while it is held open, so an equal device
  // and inode is the same directory.
  mutable std::mutex held_mutex;
  mutable std::shared_ptr<HeldRoot> held;

  // The directory the root names now; the error is the open's, of the root itself. A directory
  // put in its place between the stat and the open is the one opened, and is served: it is what
  // the name named last, and the next request's stat sees whether it is still there.
  Expected<std::shared_ptr<HeldRoot>, web::OpenError> held_root() const {
    auto now = web::Directory::identity_of(root);
    std::shared_ptr<HeldRoot> current;
    {
      std::lock_guard lock(held_mutex);
      current = held;
    }
    if (current && now && current->dir.identity() == *now) return current;
    auto fresh = web::Directory::open(root);
    if (!fresh) return make_unexpected(std::move(fresh.error()));
    current = std::make_shared<HeldRoot>(std::move(*fresh));
    std::lock_guard lock(held_mutex);
    held = current;
    return current;
  }

  // A name below the root as the answer needs it: what a stat of the whole name says it is
  // (following links wherever they lead, so that the trailing slash, the index file and the twin
  // are decided as by name), and the open file, or why it cannot be sent.
  struct Found {
    std::optional<Kind> kind;
    Expected<web::File, web::OpenError> file;
  };
  static Found find(const web::Directory& dir, const std::string& name) {
    auto opened = dir.open_below(name.c_str());
    if (opened) {
      if (opened->kind == Kind::Regular) return {Kind::Regular, std::move(opened->file)};
      return {opened->kind, make_unexpected(web::OpenError::not_regular(dir.path() / name))};
    }
    // Refused by the confined open (a link out, a loop, no permission): a stat still says what it
    // is, and the refusal is what an answer with it reports.
    std::optional<Kind> kind = opened.error().missing() ? std::nullopt : dir.kind_of(name.c_str());
    return {kind, make_unexpected(std::move(opened.error()))};
  }

  // The answer with the file found, or error 404 when there is none to send. A file that is there
  // but cannot be sent is a fault of the directory that whoever looks after it must hear of.
  static web::Outcome<web::Response> send(Found found, const web::Headers& headers, std::string_view name) {
    if (!found.file) {
      const web::OpenError& e = found.file.error();
      if (!e.missing()) TLOG_ERROR(LOG_TARGET, "Failed to open {}: {}", text::quoted(e.path.string()), e.reason);
      return web::forward(web::status::NotFound);
    }
    return file_answer(std::move(*found.file), headers, base_name(name));
  }

  // The static-file part: the path rules, then the file or the redirect, asked below the held
  // root. `name` is the relative name ("" for the root); each name is looked up once, the kind
  // and the size coming from the open file where it opens.
  web::Outcome<web::Response> serve_file(const web::Request& req,
                                         const Expected<std::shared_ptr<HeldRoot>, web::OpenError>& held,
                                         bool gzip) const {
    auto relative = relative_path(req);
    if (!relative || names_hidden(*relative)) return web::forward(web::status::NotFound);
    if (!held) return send({std::nullopt, make_unexpected(held.error())}, {}, "");
    const web::Directory* dir = &(*held)->dir;
    std::string name = relative->native();

    // The twin is looked up first when it may be sent: for most names it is what goes out, and
    // only a directory by the plain name sets it aside.
    std::optional<Found> plain, twin;
    std::optional<Kind> kind;
    if (name.empty()) {
      kind = Kind::Directory;
    } else if (gzip) {
      twin = find(*dir, name + ".gz");
      kind = dir->kind_of(name.c_str());
    } else {
      plain = find(*dir, name);
      kind = plain->kind;
    }
    if (kind == Kind::Directory) {
      if (!req.raw_path().ends_with('/')) return redirect_to(directory_location(req));
      name = name.empty() ? std::string("index.html") : name + "/index.html";
      plain.reset();
      twin.reset();
      if (gzip) twin = find(*dir, name + ".gz");
    }

    web::Headers headers;
    const bool twin_regular =
        twin ? twin->kind == Kind::Regular : dir->kind_of((name + ".gz").c_str()) == Kind::Regular;
    // Which file is sent depends on the request's Accept-Encoding whenever a twin exists, and a
    // cache that does not know it would hand one client's encoding to another.
    if (twin_regular) headers.set("Vary", "Accept-Encoding");
    if (twin_regular && gzip) {
      std::optional<std::string_view> type = web::mime_for_name(base_name(name));
      headers.set("content-encoding", "gzip");
      if (type) headers.set("Content-Type", std::string(*type));
      return send(std::move(*twin), headers, name + ".gz");
    }
    if (!plain) plain = find(*dir, name);
    return send(std::move(*plain), headers, name);
  }
};

namespace {

bool auth_requested(const web::Request& req) {
  auto auth = req.query_value("auth");
  return auth && *auth && **auth == "true";
}

web::Task<web::Outcome<web::Response>> serve(std::shared_ptr<const CustomResponseFileServer::Impl> self,
                                             web::Request& req) {
  const std::string_view path = req.raw_path();
  if (path == "/tovek" || path == "/tovek/index.html") {
    std::string location = "/tovek/";
    if (auto query = req.raw_query()) {
      location += '?';
      location += *query;
    }
    co_return web::redirect_found(location);
  }
  if (path == "/tovek/" && auth_requested(req)) {
    // A failing guard (its state missing) serves the page as if there were a session.
    auto guard = co_await session::UnauthenticatedSession::from_request(req);
    if (guard) co_return web::redirect_found("/login");
  }

  auto held = self->held_root();
  const bool gzip = wants_gzip(req);
  if (held) {
    if (auto remembered = (*held)->answers.find(path, gzip)) co_return std::move(*remembered);
  }
  web::Outcome<web::Response> served = self->serve_file(req, held, gzip);
  if (!served) {
    // A missing file is answered by the error handler at once rather than by a later route.
    if (served.is_forward() && served.status() == web::status::NotFound)
      co_return web::error(web::status::NotFound);
    co_return served.declined();
  }
  web::Response res = std::move(served).value();

  res.set_header("x-tovek-resource", "true");
  if (path.starts_with("/tovek/sw-bundle")) res.set_header("service-worker-allowed", "/");
  res.set_header("cross-origin-embedder-policy", "require-corp");
  res.set_header("cross-origin-opener-policy", "same-origin");
  if (!self->dev_mode) res.set_header("cross-origin-resource-policy", "same-origin");

  if (res.status().code == 200) {
    if (auto name = last_segment(path)) {
      if (is_hashed_asset(*name)) {
        res.set_header("cache-control", std::string(kOneYear));
        if (held) (*held)->answers.remember(path, gzip, res);
      } else if (is_protected_path(path))
        res.set_header("cache-control", "no-store");
      else
        res.set_header("cache-control", "public");
    }
  }
  co_return res;
}

}  // namespace

Expected<CustomResponseFileServer, Error> CustomResponseFileServer::create(fs::path root,
                                                                          const config::ConfigStore* store) {
  if (!directory_at(root)) {
    TLOG_ERROR(LOG_TARGET, "FileServer path is not a directory.");
    TLOG_DEBUG(LOG_TARGET, "FileServer path is not a directory: {}", root.string());
    return make_unexpected(Error("FileServer path is not a directory: " + root.string()));
  }
  auto impl = std::make_shared<Impl>();
  impl->root = root;
  impl->dev_mode = (store ? config::get_bool(*store, "devMode") : config::get_bool("devMode")).value_or(false);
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
