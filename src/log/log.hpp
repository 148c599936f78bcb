#pragma once
// The process-wide event log. Every event has a level, a target (the module path of the code that
// emits it, such as "tovek::http::session") and a message. init_logging installs the subscriber
// once; before that, and for events that the filters reject, nothing is formatted.
//
//   TLOG_INFO("tovek", "TovekServer task initialized. Version: {}", VERSION);

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tovek::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when some layer of the installed subscriber would record the event.
bool enabled(Level level, std::string_view target);
// Records an event (the caller has checked enabled()).
void emit(Level level, std::string_view target, std::string message);

}  // namespace tovek::log

#define TLOG(level, target, ...)                                               \
  do {                                                                         \
    if (::tovek::log::enabled(level, target))                                  \
      ::tovek::log::emit(level, target, ::fmt::format(__VA_ARGS__));           \
  } while (0)
#define TLOG_TRACE(target, ...) TLOG(::tovek::log::Level::Trace, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG(::tovek::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG(::tovek::log::Level::Info, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG(::tovek::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_ERROR(target, ...) TLOG(::tovek::log::Level::Error, target, __VA_ARGS__)
