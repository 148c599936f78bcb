#include "http/file_server.hpp"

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

Candidate visible_only(Candidate c, const web::Request&) {
  auto* f = std::get_if<FileCandidate>(&c);
  if (!f) return c;
  for (const fs::path& part : f->path)
    if (!part.empty() && part.native().front() == '.') return std::monostate{};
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

Candidate trailing_slash(Candidate c, const web::Request& req) {
  auto* f = std::get_if<FileCandidate>(&c);
  std::string_view path = req.raw_path();
  if (!f || path.ends_with('/') || !names_directory(*f)) return c;
  // A path that starts with "//" would read as another host's address ("//tovek/" is the host
  // "tovek"), so the redirect keeps only one leading slash.
  while (path.starts_with("//")) path.remove_prefix(1);
  std::string location(path);
  location += '/';
  if (auto query = req.raw_query()) {
    location += '?';
    location += *query;
  }
  return RedirectCandidate{std::move(location)};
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

  // The static-file part: path rules, rewrite steps, then the file or the redirect.
  web::Outcome<web::Response> serve_file(const web::Request& req) const {
    auto relative = relative_path(req);
    if (!relative) return web::forward(web::status::NotFound);
    Candidate c = FileCandidate{std::move(*relative), {}};
    for (const Rewrite& step : steps) c = step(std::move(c), req);

    if (auto* r = std::get_if<RedirectCandidate>(&c)) {
      auto answer = web::redirect_temporary(r->location);
      if (!answer) return web::forward(web::status::InternalServerError);
      return answer;
    }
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
    web::Response res = web::Response::file(std::move(*file));
    for (const web::Header& h : f->headers) res.set_header(h.name, h.value);
    if (!res.has_header("Content-Type"))
      res.set_header("Content-Type",
                     std::string(web::mime_for_name(f->path.filename().native()).value_or(web::kOctetStream)));
    return res;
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
