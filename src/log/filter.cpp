/*
 * Turns a filter text into a sorted list of directives once, then answers for each event whether
 * its level passes. Parsing settles repeated targets, sorts by target length and derives the
 * floor, so the check of an event is one comparison and at most a scan up to the first match. The
 * first directive that does not parse ends the parse with its error, and no partly filled Filter
 * is handed out.
 */
#include "log/filter.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "util/text.hpp"

namespace tovek::log {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }
std::string_view trim(std::string_view s) { return text::trim(s, kBlanks); }

Error directive_error(std::string_view directive, std::string_view why) {
  return Error(fmt::format("invalid log filter directive '{}': {}", directive, why));
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : kNames)
    if (text::iequals(text, name)) return level;
  return std::nullopt;
}

Expected<Filter, Error> Filter::parse(std::string_view text) {
  std::vector<Directive> parsed;
  while (true) {
    size_t comma = text.find(',');
    // After the last comma the position is npos, and substr(0, npos) takes all that is left.
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      // A bare level leaves the target empty; every target starts with the empty text, so it
      // serves as the default.
      std::string_view target, level_text = piece;
      // The first '=' splits, so "a=b=info" yields the level text "b=info" and fails as an unknown
      // level.
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        target = trim(piece.substr(0, eq));
        level_text = trim(piece.substr(eq + 1));
        if (target.empty()) return unexpected(directive_error(piece, "the target is empty"));
        if (std::any_of(target.begin(), target.end(), is_blank))
          return unexpected(directive_error(piece, "the target holds a blank"));
      }
      int threshold;
      if (text::iequals(level_text, "off")) {
        threshold = kOff;
      } else if (auto level = parse_level(level_text)) {
        threshold = static_cast<int>(*level);
      } else if (eq == std::string_view::npos) {
        return unexpected(directive_error(piece, "expected a level or target=level"));
      } else {
        return unexpected(directive_error(piece, fmt::format("unknown level '{}'", level_text)));
      }
      // A later directive for the same target replaces the earlier one.
      auto same = std::find_if(parsed.begin(), parsed.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != parsed.end())
        same->threshold = threshold;
      else
        parsed.push_back(Directive{std::string(target), threshold});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  // Two different texts that both begin the same target have different lengths, so ordering by
  // length alone makes the first covering directive the longest one.
  std::stable_sort(parsed.begin(), parsed.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  Filter f;
  f.directives_ = std::move(parsed);
  // "info,tovek=warn,tovek::log=debug" has the thresholds 2, 3 and 1, so the floor is 1. Without
  // directives it stays kOff.
  for (const auto& d : f.directives_) f.floor_ = std::min(f.floor_, d.threshold);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  if (l < floor_) return false;
  // The first match answers even with a no: with "info,tovek=warn", an Info event of "tovek::http"
  // is rejected although the bare level would take it.
  for (const auto& d : directives_)
    if (target.starts_with(d.target)) return l >= d.threshold;
  return false;
}

}  // namespace tovek::log
