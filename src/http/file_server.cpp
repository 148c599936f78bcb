#include "http/file_server.hpp"

#include <climits>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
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

constexpr const char* TARGET = "tovek::http::file_server";
constexpr std::string_view kOneYear = "public, max-age=31536000, immutable";

// The request's path below the mount point as a relative path, or none when a segment is refused.
// ".." removes the last name gathered so far and never climbs above the start; names starting
// with '.' pass here and are turned away by the visible-only step.
std::optional<fs::path> relative_path(const web::Request& req) {
  auto segments = req.segments("path");
  if (!segments) return std::nullopt;
  auto path = path_segment::relative_path(*segments, true);
  if (!path) {
    TLOG_DEBUG(TARGET, "Refused path segment in {}.", req.raw_path());
    return std::nullopt;
  }
  return std::move(*path);
}

// Whether the candidate's path is a directory, asked of the file system once per path.
bool names_directory(FileCandidate& f) {
  if (!f.directory) {
    std::error_code ec;
    f.directory = fs::is_directory(f.path, ec);
  }
  return *f.directory;
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The rewrite steps, in the order they run.

bool names_hidden(const fs::path& path) {
  for (const fs::path& part : path)
    if (!part.empty() && part.native().front() == '.') return true;
  return false;
}

Candidate visible_only(Candidate c, const web::Request&) {
  auto* f = std::get_if<FileCandidate>(&c);
  if (f && names_hidden(f->path)) return std::monostate{};
  return c;
}

Rewrite join_root(fs::path root) {
  return [root = std::move(root)](Candidate c, const web::Request&) -> Candidate {
    if (auto* f = std::get_if<FileCandidate>(&c)) {
      f->path = root / f->path;
      f->directory.reset();
    }
    return c;
  };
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

Candidate trailing_slash(Candidate c, const web::Request& req) {
  auto* f = std::get_if<FileCandidate>(&c);
  if (!f || req.raw_path().ends_with('/') || !names_directory(*f)) return c;
  return RedirectCandidate{directory_location(req)};
}

Candidate directory_index(Candidate c, const web::Request&) {
  if (auto* f = std::get_if<FileCandidate>(&c); f && names_directory(*f)) {
    f->path /= "index.html";
    f->directory.reset();
  }
  return c;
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

// The answer with a found file: the headers the steps gave it, and the content type of the name
// sent when they gave none.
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

// Errors of a confined open or a stat that mean there is nothing by that name, for the open and
// for a stat of the whole name alike.
bool nothing_there(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

// The last non-empty segment of the raw path, decoded; none when there is none.
std::optional<std::string> last_segment(std::string_view raw_path) {
  auto segments = web::split_path(raw_path);
  if (segments.empty()) return std::nullopt;
  return web::decode_segment(segments.back());
}

}  // namespace

Candidate PrecompressedRewrite::rewrite(Candidate candidate, const web::Request& req) {
  auto* f = std::get_if<FileCandidate>(&candidate);
  if (!f) return candidate;
  fs::path twin = f->path;
  twin += ".gz";
  if (!regular_file_at(twin)) return candidate;
  // Which file is sent depends on the request's Accept-Encoding from here on, and a cache that
  // does not know it would hand one client's encoding to another.
  f->headers.set("Vary", "Accept-Encoding");
  if (!wants_gzip(req)) return candidate;
  std::optional<std::string_view> type = web::mime_for_name(f->path.filename().native());
  f->path = std::move(twin);
  f->directory = false;  // a regular file, as just seen
  f->headers.set("content-encoding", "gzip");
  if (type) f->headers.set("Content-Type", std::string(*type));
  return candidate;
}

struct CustomResponseFileServer::Impl {
  fs::path root;
  const config::ConfigStore* store = nullptr;
  std::vector<Rewrite> steps;
  // Whether a name below the root, joined to it and taken relative to it again, comes back as it
  // was, so that a name opened below the held root is the one the steps would open.
  bool root_joins_back = false;

  // The root held open, and the lock that guards the pointer (never held while asking the file
  // system). A deploy may replace the directory under its name at any time, and a held descriptor
  // would go on serving the old one, deleted or renamed: every request compares what the name
  // names now (one stat) with the directory held, and opens the new one when they differ. The held
  // directory cannot have its inode number reused while it is held open, so an equal device and
  // inode is the same directory.
  mutable std::mutex held_mutex;
  mutable std::shared_ptr<const web::Directory> held;

  std::shared_ptr<const web::Directory> held_root() const {
    auto now = web::Directory::identity_of(root);
    if (!now) return nullptr;
    std::shared_ptr<const web::Directory> current;
    {
      std::lock_guard lock(held_mutex);
      current = held;
    }
    if (current && current->identity() == *now) return current;
    auto fresh = web::Directory::open(root);
    // Replaced once more in between: this request takes the steps' way.
    if (!fresh || fresh->identity() != *now) return nullptr;
    current = std::make_shared<const web::Directory>(std::move(*fresh));
    std::lock_guard lock(held_mutex);
    held = current;
    return current;
  }

  // The static-file part: path rules, rewrite steps, then the file or the redirect.
  web::Outcome<web::Response> serve_file(const web::Request& req) const {
    auto relative = relative_path(req);
    if (!relative) return web::forward(web::status::NotFound);
    if (names_hidden(*relative)) return web::forward(web::status::NotFound);
    if (auto answer = serve_below_held_root(req, relative->native())) return std::move(*answer);
    return serve_by_steps(req, std::move(*relative));
  }

  // The rewrite steps, each asking the file system by the whole name, and the confined open of the
  // name they arrive at: the way every request went before the root was held, kept for what the
  // held root does not answer for certain.
  web::Outcome<web::Response> serve_by_steps(const web::Request& req, fs::path relative) const {
    Candidate c = FileCandidate{std::move(relative), {}};
    for (const Rewrite& step : steps) c = step(std::move(c), req);

    if (auto* r = std::get_if<RedirectCandidate>(&c)) return redirect_to(r->location);
    auto* f = std::get_if<FileCandidate>(&c);
    if (!f) return web::forward(web::status::NotFound);
    // Links inside the root are followed as long as they stay inside it.
    fs::path relative_to_root = f->path.lexically_relative(root);
    if (relative_to_root.empty() || *relative_to_root.begin() == "..") return web::forward(web::status::NotFound);
    auto file = web::File::open_beneath(root, relative_to_root);
    if (!file) {
      // The answer is the same either way; a file that is there but cannot be sent is a fault of
      // the directory that whoever looks after it must hear of.
      if (!file.error().missing())
        TLOG_ERROR(TARGET, "Failed to open {}: {}", text::quoted(file.error().path.string()), file.error().reason);
      return web::forward(web::status::NotFound);
    }
    return file_answer(std::move(*file), f->headers, f->path.filename().native());
  }

  // What the steps would answer, asked below the held root: the kind and the size come from the
  // open file, and nothing is looked up twice. `name` is the relative name ("" for the root).
  // None where the steps must answer: no held root, or a name that is there but cannot be opened
  // (a link out of the root, a loop, no permission, a pipe), whose refusal they report.
  std::optional<web::Outcome<web::Response>> serve_below_held_root(const web::Request& req, std::string name) const {
    // A whole name over the system's limit fails for the steps' stats, not for an open below.
    constexpr std::size_t kLongestAddition = sizeof "/index.html.gz";
    if (!root_joins_back || root.native().size() + 1 + name.size() + kLongestAddition >= PATH_MAX)
      return std::nullopt;
    std::shared_ptr<const web::Directory> dir = held_root();
    if (!dir) return std::nullopt;
    using Kind = web::Directory::Kind;
    const bool gzip = wants_gzip(req);

    // The twin is opened first when it may be sent: for most names it is what goes out, and only
    // a directory by the plain name sets it aside.
    std::optional<web::Directory::Opened> plain, twin;
    auto open_twin = [&]() -> bool {
      auto t = dir->open_below((name + ".gz").c_str());
      if (t) twin = std::move(*t);
      return t || nothing_there(t.error());
    };
    bool directory = name.empty();
    if (!directory) {
      if (gzip) {
        if (!open_twin()) return std::nullopt;
        directory = dir->kind_of(name.c_str()) == Kind::Directory;
      } else {
        auto p = dir->open_below(name.c_str());
        if (!p) {
          if (nothing_there(p.error())) return web::forward(web::status::NotFound);
          return std::nullopt;
        }
        directory = p->kind == Kind::Directory;
        plain = std::move(*p);
      }
    }
    if (directory) {
      if (!req.raw_path().ends_with('/')) return redirect_to(directory_location(req));
      name = name.empty() ? std::string("index.html") : name + "/index.html";
      plain.reset();
      twin.reset();
      if (gzip && !open_twin()) return std::nullopt;
    }

    web::Headers headers;
    const bool twin_regular =
        gzip ? twin && twin->kind == Kind::Regular : dir->kind_of((name + ".gz").c_str()) == Kind::Regular;
    // As in PrecompressedRewrite: the answer depends on Accept-Encoding whenever a twin exists.
    if (twin_regular) headers.set("Vary", "Accept-Encoding");
    if (twin_regular && gzip) {
      std::optional<std::string_view> type = web::mime_for_name(base_name(name));
      headers.set("content-encoding", "gzip");
      if (type) headers.set("Content-Type", std::string(*type));
      name += ".gz";
      return file_answer(std::move(twin->file), headers, base_name(name));
    }
    if (!plain) {
      auto p = dir->open_below(name.c_str());
      if (!p) {
        if (nothing_there(p.error())) return web::forward(web::status::NotFound);
        return std::nullopt;
      }
      plain = std::move(*p);
    }
    if (plain->kind != Kind::Regular) return std::nullopt;
    return file_answer(std::move(plain->file), headers, base_name(name));
  }

  bool dev_mode() const {
    auto v = store ? config::config_get(*store, "devMode") : config::config_get("devMode");
    if (!v) return false;
    const bool* b = (*v)->as_bool();
    return b && *b;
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

  web::Outcome<web::Response> served = self->serve_file(req);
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
  if (!self->dev_mode()) res.set_header("cross-origin-resource-policy", "same-origin");

  if (res.status().code == 200) {
    if (auto name = last_segment(path)) {
      if (is_hashed_asset(*name))
        res.set_header("cache-control", std::string(kOneYear));
      else if (is_protected_path(path))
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
    TLOG_ERROR(TARGET, "FileServer path is not a directory.");
    TLOG_DEBUG(TARGET, "FileServer path is not a directory: {}", root.string());
    return make_unexpected(Error("FileServer path is not a directory: " + root.string()));
  }
  auto impl = std::make_shared<Impl>();
  impl->root = root;
  impl->store = store;
  impl->root_joins_back = (root / "x" / "y").lexically_relative(root) == fs::path("x/y");
  impl->steps = {visible_only, join_root(std::move(root)), trailing_slash, directory_index,
                 PrecompressedRewrite::rewrite};
  return CustomResponseFileServer(std::move(impl));
}

const fs::path& CustomResponseFileServer::root() const { return impl_->root; }

web::Route CustomResponseFileServer::route() const {
  return web::Route{.name = "CustomResponseFileServer: " + impl_->root.string(),
                    .method = web::Method::Get,
                    .uri = "/<path..>",
                    .rank = 10,
                    .format = std::nullopt,
                    .handler = [impl = impl_](web::Request& req) { return serve(impl, req); }};
}

web::Task<web::Outcome<web::Response>> CustomResponseFileServer::serve_static(web::Request& req) const {
  return serve(impl_, req);
}

}  // namespace tovek::http
