#pragma once
// The files the program carries inside itself: the login page's script and the style sheet of the
// login and error pages, served under "/static/" apart from the web client's file directory. The
// table is made at build time from src/http/static/ (see static_files.cmake).

#include <span>
#include <string_view>

#include "web/headers.hpp"
#include "web/route.hpp"

namespace tovek::http::static_files {

struct EmbeddedFile {
  std::string_view name;   // the file name, as requested after "/static/"
  std::string_view bytes;  // the whole file
};

// Every embedded file, sorted by name.
std::span<const EmbeddedFile> files();
// The file of exactly `name` (case counts), or null.
const EmbeddedFile* find(std::string_view name);
// The content type sent for `name`, from its extension.
web::FieldValue content_type(std::string_view name);

// GET "/static/<path..>" (mounted at "/"): 200 with the file and its content type, 404 for a name
// that is not in the table, and a forward with 422 for segments that are unsafe as a file path.
web::Route route();

}  // namespace tovek::http::static_files
