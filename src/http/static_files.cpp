#include "http/static_files.hpp"

#include <algorithm>
#include <string>
#include <vector>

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

web::FieldValue content_type(std::string_view name) {
  return web::mime_for_name(name).value_or(web::kOctetStream);
}

namespace {

// Each file as an answer sends it: its bytes held once, shared by every answer.
const web::File& held(const EmbeddedFile& file) {
  static const std::vector<web::File> held = [] {
    std::vector<web::File> out;
    for (const EmbeddedFile& f : files()) out.push_back(web::File::of_bytes(std::string(f.bytes)));
    return out;
  }();
  return held[static_cast<std::size_t>(&file - files().data())];
}

// The table's names use '/' between their components, as the segments' path does.
web::Outcome<web::Response> answer(const web::Request& req) {
  auto name = req.segments_path("path");
  if (!name) return name.declined();
  const EmbeddedFile* file = find(*name);
  if (!file) return web::error(web::status::NotFound);
  web::Response res = web::Response::file(held(*file));
  res.add_header("Content-Type", content_type(*name));
  return res;
}

// A coroutine only because a handler is one: what answer() needs takes no room in its frame.
web::Task<web::Outcome<web::Response>> serve(web::Request& req) { co_return answer(req); }

}  // namespace

web::Route route() {
  return web::Route{.name = "static_files::route", .method = web::Method::Get, .uri = "/static/<path..>",
                    .rank = std::nullopt, .format = std::nullopt, .handler = serve};
}

}  // namespace tovek::http::static_files
