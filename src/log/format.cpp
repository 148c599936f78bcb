/*
 * Builds the text of log lines by plain appending, and splits a clock reading into UTC date and
 * time of day for the timestamps. Both time formats go through utc_parts, so a date and a
 * timestamp made from the same instant agree. Nothing here escapes or filters; texts are copied as
 * they come.
 */
#include "log/format.hpp"

#include <fmt/core.h>

namespace tovek::log {
namespace {

struct UtcParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::microseconds> time;
};

UtcParts utc_parts(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
  // microsecond before the epoch is 23:59:59.999999 of 1969-12-31.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  return UtcParts{year_month_day{day}, hh_mm_ss<microseconds>{us - day}};
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators; it keeps the five-column width.
  return "?????";
}

void append_message(std::string& out, std::string_view message, std::span<const Field> fields) {
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
}

std::string format_console(Level level, std::string_view target, std::string_view message,
                           std::span<const Field> fields) {
  std::string out;
  // The 8 is five label columns, a blank and ": "; 16 per field is an estimate, and the string
  // grows when it falls short.
  out.reserve(8 + target.size() + message.size() + 16 * fields.size());
  out += level_label(level);
  out += ' ';
  out += target;
  out += ": ";
  append_message(out, message, fields);
  out += '\n';
  return out;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  const auto p = utc_parts(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                     p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count(),
                     p.time.subseconds().count());
}

std::string format_utc_date(std::chrono::system_clock::time_point t) {
  const auto p = utc_parts(t);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()));
}

}  // namespace tovek::log
