// Text on its way to the server console: a log filter as the configuration gives it, and any
// bytes an event carries, decoded, split into console lines and cleaned of terminal escapes.
//
// Properties: a console line is UTF-8 and holds no line feed and no ESC; a filter that parses
// answers every level and target without failing.

#include <string>

#include "fuzz_support.hpp"
#include "log/console_writer.hpp"
#include "log/filter.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovek::log;
  std::string_view input = tovek::fuzz::text(data, size);

  for (const std::string& line : console_lines(input)) {
    FUZZ_CHECK(tovek::utf8::valid(line));
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\x1b') == std::string::npos);
  }
  FUZZ_CHECK(tovek::utf8::valid(tovek::utf8::lossy(input)));

  if (auto filter = Filter::parse(input)) {
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
      for (std::string_view target : {"tovek", "tovek::log::access", "web::request", "", "x"}) (void)filter->enabled(l, target);
  }
  (void)parse_level(input);
  return 0;
}
