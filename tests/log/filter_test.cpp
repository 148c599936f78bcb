/*
 * Checks how Filter::parse reads a comma-separated list of directives and how enabled() then
 * decides on a level and a target. The longest directive target that begins the event's target
 * decides, a bare level covers what no target does, and an event that nothing covers is hidden.
 * Text that cannot be parsed gives an error instead of a filter. Both tests are tables, so a
 * further rule needs only a further row.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace tovek::log {
namespace {

struct Case {
  std::string_view filter;
  std::string_view target;
  Level level;
  bool shown;
};

TEST(LogFilter, DecidesByLongestCoveringDirective) {
  // The console default of init_logging.
  const std::string_view def =
      "tovek=info,tovek::log::access=off,web=error,web::request=off";
  // Worked example: for web::request at Error, both web=error and web::request=off cover the
  // target. The longer one decides, so even an error is hidden, though web alone would show it.
  const Case cases[] = {
      {def, "tovek", Level::Info, true},
      {def, "tovek::x", Level::Debug, false},
      {def, "tovek::log::access", Level::Info, false},
      {def, "tovek::log::access", Level::Error, false},
      {def, "web", Level::Error, true},
      {def, "web", Level::Warn, false},
      {def, "web::request", Level::Error, false},
      {def, "other", Level::Error, false},  // no directive covers it
      {"tovek=info,tovek::http=trace", "tovek::http::x", Level::Trace, true},
      {"tovek=info,tovek::http=trace", "tovek::log", Level::Debug, false},
      // The longest target decides wherever it stands in the text.
      {"tovek::http=trace,tovek=info", "tovek::http::session", Level::Trace, true},
      {"tovek::http=off,warn", "tovek::http", Level::Error, false},
      {"tovek::http=off,warn", "anything", Level::Warn, true},
      {"trace", "anything", Level::Trace, true},
      {"trace", "tovek::log::access", Level::Info, true},
      // The same target twice: the later directive holds.
      {"tovek=error,tovek=debug", "tovek", Level::Debug, true},
      // Level names in any case, blanks and empty directives ignored.
      {" Tovek = DEBUG , ", "tovek", Level::Debug, false},  // targets compare exactly
      {" tovek = DEBUG , ", "tovek", Level::Debug, true},
      // A target covers by plain text prefix.
      {"tovek=info", "tovekx", Level::Info, true},
      {"", "tovek", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Stops the test here, since the filter is dereferenced next.
    ASSERT_TRUE(f) << c.filter << ": " << f.error().message();
    EXPECT_EQ(f->enabled(c.level, c.target), c.shown)
        << "filter '" << c.filter << "', target " << c.target << ", level " << int(c.level);
  }
}

TEST(LogFilter, ParseErrorsNameTheDirective) {
  // The message quotes the one directive at fault, not the whole text: in "info,tovek" the first
  // part is a valid bare level, so only 'tovek' is named.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tovek=bogus", "invalid log filter directive 'tovek=bogus': unknown level 'bogus'"},
      {"info,tovek", "invalid log filter directive 'tovek': expected a level or target=level"},
      {"=info", "invalid log filter directive '=info': the target is empty"},
      {"tovek web=info", "invalid log filter directive 'tovek web=info': the target holds a blank"},
      {"tovek=", "invalid log filter directive 'tovek=': unknown level ''"},
  };
  for (const auto& [text, message] : cases) {
    auto f = Filter::parse(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().message(), message);
  }
}

}  // namespace
}  // namespace tovek::log
