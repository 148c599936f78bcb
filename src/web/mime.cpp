/*
 * Finds a content type from a file name or an extension in a table built at compile time. A name
 * is cut down to its last extension, which is lowered into a stack buffer and looked up by binary
 * search. The search relies on the table's order, which the build checks, so a new entry goes in
 * its sorted place.
 */
#include "web/mime.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tovek::web {
namespace {

struct Entry {
  std::string_view ext;  // lower case
  FieldValue type;
};

// Sorted by extension (checked below), so that a lookup is a binary search. Text types carry their
// charset, since a browser would otherwise guess one; JavaScript goes without, as module scripts
// and workers are read as UTF-8 whatever the header says and classic scripts follow their page.
constexpr FieldValue kJs = "text/javascript";
constexpr std::array kTable = {
    Entry{"avif", "image/avif"},
    Entry{"bmp", "image/bmp"},
    Entry{"cjs", kJs},
    Entry{"css", "text/css; charset=utf-8"},
    Entry{"csv", "text/csv; charset=utf-8"},
    Entry{"eot", "application/vnd.ms-fontobject"},
    Entry{"gif", "image/gif"},
    Entry{"gz", "application/gzip"},
    Entry{"htm", "text/html; charset=utf-8"},
    Entry{"html", "text/html; charset=utf-8"},
    Entry{"ico", "image/x-icon"},
    Entry{"jdb", kOctetStream},
    Entry{"jpeg", "image/jpeg"},
    Entry{"jpg", "image/jpeg"},
    Entry{"js", kJs},
    Entry{"json", "application/json"},
    Entry{"map", "application/json"},
    Entry{"md", "text/markdown; charset=utf-8"},
    Entry{"mjs", kJs},
    Entry{"mp3", "audio/mpeg"},
    Entry{"mp4", "video/mp4"},
    Entry{"ogg", "audio/ogg"},
    Entry{"otf", "font/otf"},
    Entry{"pdf", "application/pdf"},
    Entry{"png", "image/png"},
    Entry{"svg", "image/svg+xml"},
    Entry{"ttf", "font/ttf"},
    Entry{"txt", "text/plain; charset=utf-8"},
    // Streaming compilation of WebAssembly refuses every other type.
    Entry{"wasm", "application/wasm"},
    Entry{"wav", "audio/wav"},
    Entry{"webm", "video/webm"},
    Entry{"webmanifest", "application/manifest+json"},
    Entry{"webp", "image/webp"},
    Entry{"woff", "font/woff"},
    Entry{"woff2", "font/woff2"},
    Entry{"xml", "application/xml"},
    Entry{"zip", "application/zip"},
};

constexpr bool sorted_and_lower() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    for (char c : kTable[i].ext)
      if (c >= 'A' && c <= 'Z') return false;
    // The strict comparison refuses a repeated extension as well as a wrong order.
    if (i > 0 && !(kTable[i - 1].ext < kTable[i].ext)) return false;
  }
  return true;
}
static_assert(sorted_and_lower(), "the extension table must be sorted, lower case and without repeats");

// Sizes the lookup's buffer from the table, so a longer extension needs no change here; at present
// "webmanifest" sets it to 11.
constexpr std::size_t kLongest = [] {
  std::size_t n = 0;
  for (const Entry& e : kTable) n = std::max(n, e.ext.size());
  return n;
}();

}  // namespace

std::optional<FieldValue> mime_for_extension(std::string_view ext) {
  // The length check also keeps the copy below inside `buf`; nothing longer could match anyway.
  if (ext.empty() || ext.size() > kLongest) return std::nullopt;
  char buf[kLongest];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, ext.size());
  auto it = std::lower_bound(kTable.begin(), kTable.end(), lower,
                             [](const Entry& e, std::string_view x) { return e.ext < x; });
  // The search gives the first entry not less than the key, which may be another one: "jpe" lands
  // on "jpeg" and has to be refused here.
  if (it == kTable.end() || it->ext != lower) return std::nullopt;
  return it->type;
}

std::optional<FieldValue> mime_for_name(std::string_view name) {
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  // The directory is gone by now, so "a/.profile" has its dot at 0 and gets no type. "x.tar.gz"
  // goes on as "gz", and "x." as an empty extension, which the lookup turns down.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return mime_for_extension(name.substr(dot + 1));
}

}  // namespace tovek::web
