#pragma once
// The web client's version: the whole content of tovek-web-version.txt in tovekFiles, which the
// start-up publishes and the console's "version" command shows.

#include <optional>
#include <string>

namespace tovek::http {

// The text (bytes that are not UTF-8 become U+FFFD), or none when the file cannot be read. Read
// once; later calls answer the same.
std::optional<std::string> check_web_version();

}  // namespace tovek::http
