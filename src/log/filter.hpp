#pragma once
// Which events a layer records. A filter is a text of comma-separated directives: a level name
// ("info") covers every target, "target=level" covers every target whose path begins with the text
// before '=' (so "tovek" covers "tovek::log::access"), and "off" as the level switches the covered
// targets off. Where several directives cover an event's target, the one with the longest target
// text decides; an event that no directive covers is not recorded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::log {

// "trace", "debug", "info", "warn" or "error" in any letter case; none for anything else.
std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // A filter that records nothing.
  Filter() = default;

  // Parses `text`. Blanks around directives, targets and levels are ignored, and so are empty
  // directives (a trailing comma). The error names the directive that does not parse.
  static Expected<Filter, Error> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

 private:
  // The least verbose level that is still shown; kOff hides every level.
  static constexpr int kOff = static_cast<int>(Level::Error) + 1;
  struct Directive {
    std::string target;  // empty for a bare level
    int threshold;
  };
  // Longest target first, one entry per target text, so the first covering entry decides.
  std::vector<Directive> directives_;
  // The most verbose threshold of all directives: anything below it is rejected without a scan.
  int floor_ = kOff;
};

}  // namespace tovek::log
