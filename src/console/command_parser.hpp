#pragma once
// A command line parser over a small table of commands (CommandSpec). The parser walks an
// argument list against the table and answers either the leaf reached, with its value, or the text
// that stands in for a command (ParserText): a help page, or an error naming the offending word.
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
#include <vector>

#include "util/expected.hpp"

namespace tovek::console {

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

// What a leaf of the table stands for. The parser only carries it from the leaf to its answer;
// the table's owner (console/command.cpp) lists the actions and turns each into its command, in a
// switch that the build makes fail when an action has no case.
enum class Action : unsigned char;

// One level of a command table. `action` tells which command a leaf stands for; a leaf without
// one is a mistake in the table, which the parser reports as an error rather than doing nothing
// silently.
struct CommandSpec {
  std::string_view name;
  std::vector<std::string_view> aliases = {};
  std::string_view about;  // the first line of the level's help, and its line in the parent's list
  std::optional<Action> action = std::nullopt;
  std::optional<ArgSpec> arg = std::nullopt;
  std::vector<CommandSpec> subcommands = {};
};

// The leaf a command line reached and the value it gave, one of the leaf's possible values.
struct ParsedCommand {
  Action action;
  std::optional<std::string_view> value;
};

// Parses `args` against `root`. args[0] is the program name that usage lines show ("tell tovek");
// it is not parsed. The value points into `args`.
Expected<ParsedCommand, ParserText> parse_command(const CommandSpec& root, std::span<const std::string> args);

}  // namespace tovek::console
