#pragma once
// The process-wide event log. Every event has a level, a target (the module path of the code that
// emits it, such as "tovek::http::session"), a message and possibly named fields. init_logging
// installs the subscriber once; before that, and for events that the filters reject, nothing is
// formatted. Control characters in a message and its field values are escaped when the event is
// recorded (a line feed as \n, ESC as \x1b), so no text taken from outside starts a line of its own
// or reaches a terminal as a command; an event of several lines is made with emit_block.
//
//   TLOG_INFO("tovek", "TovekServer task initialized. Version: {}", VERSION);
//   tovek::log::emit(Level::Warn, "tovek::jrpc", "Relay ended.", {{"peer", addr}, {"bytes", n}});

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tovek::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named value that travels with an event; the console shows it after the message as name=value.
struct Field {
  std::string_view name;
  std::string value;
};

// True when some layer of the installed subscriber would record the event. Costs one atomic load
// when nothing is installed and a short scan of the filter directives otherwise.
bool enabled(Level level, std::string_view target);
// Records an event. Layers whose filter rejects the event skip it, so a caller that has not asked
// enabled() loses nothing but the formatting it already did.
void emit(Level level, std::string_view target, std::string message);
void emit(Level level, std::string_view target, std::string message, std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::string message,
                 std::initializer_list<Field> fields) {
  emit(level, target, std::move(message), std::span<const Field>(fields.begin(), fields.size()));
}
// Records an event of several lines: `head`, a line break, and `lines` joined by line breaks (none
// gives `head` and the break alone). Each text is escaped on its own, so these breaks are the only
// ones the event has.
void emit_block(Level level, std::string_view target, std::string_view head,
                std::span<const std::string> lines);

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
