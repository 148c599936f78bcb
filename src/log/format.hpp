#pragma once
// How the layers lay out an event. The console shows the level in five columns, the target and the
// message with its fields, and no time: the server console stamps its own lines. The access log
// shows the time and the message only.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace tovek::log {

// "TRACE", "DEBUG", " INFO", " WARN" or "ERROR".
std::string_view level_label(Level level);

// Appends the message, then " name=value" for each field.
void append_message(std::string& out, std::string_view message, std::span<const Field> fields);

// " INFO tovek: message k=v\n"
std::string format_console(Level level, std::string_view target, std::string_view message,
                           std::span<const Field> fields);

// RFC 3339 in UTC with microseconds: "2025-01-31T08:05:09.000042Z".
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);
// The UTC calendar date of `t`: "2025-01-31".
std::string format_utc_date(std::chrono::system_clock::time_point t);

}  // namespace tovek::log
