#pragma once
// The console's command set and its parser. The set is a small table (CommandSpec); the parser
// walks an argument list against it and answers either the parsed command (Console) or the text
// that stands in for one (ParserText): a help page, or an error naming the offending word.
//
// Parser rules:
//  - a level with subcommands needs exactly one of them; a line that ends at such a level asks
//    for that level's help;
//  - a subcommand matches by its full name or one of its aliases, case-sensitively; aliases never
//    appear in help;
//  - every level with subcommands also has "help [COMMAND]...", and every level takes "-h" and
//    "--help", which show the help of the level they appear at;
//  - a leaf takes at most one positional value, checked against its possible values; any other
//    word, and any option but the help options, is an unexpected argument;
//  - the words are read left to right and the first help request or error ends the parse.
//
// Every text ends with a line feed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/cache_name.hpp"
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

// What the parser answers in place of a command.
struct ParserText {
  enum class Kind { Help, Error };
  Kind kind;
  std::string text;
};

// The optional positional value of a leaf command.
struct ArgSpec {
  std::string_view value_name;  // shown as [VALUE_NAME]
  std::string_view help;
  std::vector<std::string_view> possible_values;  // in the order help and errors list them
};

// One level of the command set. `action` tells which command a leaf stands for.
struct CommandSpec {
  enum class Action { None, Quit, CacheReset, CacheShow, Version };
  std::string_view name;
  std::vector<std::string_view> aliases = {};
  std::string_view about;  // the first line of the level's help, and its line in the parent's list
  Action action = Action::None;
  std::optional<ArgSpec> arg = std::nullopt;
  std::vector<CommandSpec> subcommands = {};
};

// The server's command set: quit, cache (reset, show) and version.
CommandSpec console_command();

// Parses `args` against `root`. args[0] is the program name that usage lines show ("tell tovek");
// it is not parsed.
Expected<Console, ParserText> parse_console(const CommandSpec& root, std::span<const std::string> args);

}  // namespace tovek::console
