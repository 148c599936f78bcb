#include "http/static_files.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "web/mime.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace tovek::http::static_files {

const EmbeddedFile* find(std::string_view name) {
  auto all = files();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view content_type(std::string_view name) {
  return web::mime_for_name(name).value_or(web::kOctetStream);
}

namespace {

web::Task<web::Outcome<web::Response>> serve(web::Request& req) {
  WEB_TRY(path, req.segments_path("path"));
  // The table's names use '/' whatever the system's separator, so a sub-directory is spelled
  // the same everywhere.
  std::string name = path.generic_string();
  std::replace(name.begin(), name.end(), '\\', '/');
  const EmbeddedFile* file = find(name);
  if (!file) co_return web::error(web::status::NotFound);
  co_return web::Response::bytes(std::string(content_type(name)), std::string(file->bytes));
}

}  // namespace

web::Route route() {
  return web::Route{.name = "static_files::route", .method = web::Method::Get, .uri = "/static/<path..>",
                    .rank = std::nullopt, .format = std::nullopt, .handler = serve};
}

}  // namespace tovek::http::static_files
