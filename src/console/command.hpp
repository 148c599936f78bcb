#pragma once
// The console's command set: its table for the command parser (console/command_parser.hpp) and
// the parsed command it stands for (Console).

#include <optional>
#include <span>
#include <variant>

#include "console/cache_name.hpp"
#include "console/command_parser.hpp"
#include "util/expected.hpp"

namespace tovek::console {

// The parsed command line.
struct Reset {
  std::optional<CacheName> which;  // none: all caches
  bool operator==(const Reset&) const = default;
};
struct Show {
  std::optional<CacheName> which;
  bool operator==(const Show&) const = default;
};
using CacheCommand = std::variant<Reset, Show>;

struct Quit {
  bool operator==(const Quit&) const = default;
};
struct Cache {
  CacheCommand command;
  bool operator==(const Cache&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};
using ConsoleCommand = std::variant<Quit, Cache, Version>;

struct Console {
  ConsoleCommand command;
  bool operator==(const Console&) const = default;
};

// The server's command set: quit, cache (reset, show) and version.
CommandSpec console_command();

// Parses `args` against `root`. args[0] is the program name that usage lines show ("tell tovek");
// it is not parsed.
Expected<Console, ParserText> parse_console(const CommandSpec& root, std::span<const std::string> args);

}  // namespace tovek::console
