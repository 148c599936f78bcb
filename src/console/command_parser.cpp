/*
 * Walks a list of words down a command table and answers either the leaf reached or a finished
 * text. parse_command keeps the path of levels entered so far: its last element decides how the
 * next word is read, and the whole path gives the usage line of a page or an error. The word
 * "help" hands the remaining words to help_command, which follows the same table but ends in a
 * text. No state is kept between calls; paths and the returned value refer to the caller's table
 * and arguments, which have to outlive them.
 */
#include "console/command_parser.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"

namespace tovek::console {
namespace {

// The help subcommand is not in the table: parse_command and help_command test for this word
// themselves, and help_page adds its row.
constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view HELP_COMMAND_ARG = "[COMMAND]...";
constexpr std::string_view HELP_COMMAND_ARG_ABOUT = "Print help for the subcommand(s)";
constexpr std::string_view HELP_OPTIONS = "-h, --help";
constexpr std::string_view HELP_OPTIONS_ABOUT = "Print help";
constexpr std::string_view MORE_INFO = "For more information, try '--help'.";

using Path = std::vector<const CommandSpec*>;  // from the root down to the level in hand

// Exact spellings only: "-help" is no help option, so it goes on to is_option_like and ends as an
// unexpected argument.
bool is_help_option(std::string_view w) { return w == "-h" || w == "--help"; }
// "-" alone is a value, as it is for most command lines.
bool is_option_like(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string join(const std::vector<std::string_view>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string possible_values(const ArgSpec& arg) {
  return "[possible values: " + join(arg.possible_values, ", ") + "]";
}

std::string bracketed(const ArgSpec& arg) { return "[" + std::string(arg.value_name) + "]"; }

// "tell tovek cache reset": the program name and the full names down to the level.
std::string command_path(std::string_view program, const Path& path) {
  std::string out(program);
  // Starts at 1 because path[0] is the root, which the program name stands for. Words typed as
  // aliases come out in full: "c r" gives "tell tovek cache reset".
  for (size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    out += path[i]->name;
  }
  return out;
}

std::string usage_line(std::string_view program, const Path& path) {
  const CommandSpec& node = *path.back();
  std::string out = "Usage: " + command_path(program, path);
  // Subcommands come before the argument, the same precedence parse_command gives them when it
  // reads a word.
  if (!node.subcommands.empty())
    out += " <COMMAND>";
  else if (node.arg)
    out += " " + bracketed(*node.arg);
  return out;
}

// The usage of the help subcommand of the level `path` ends at.
std::string help_usage_line(std::string_view program, const Path& path) {
  return "Usage: " + command_path(program, path) + " " + std::string(HELP_COMMAND) + " " +
         std::string(HELP_COMMAND_ARG);
}

// A help page: the about line, the usage line and sections of two aligned columns.
struct Section {
  std::string_view title;
  std::vector<std::pair<std::string, std::string>> rows;
};

std::string render_page(std::string_view about, const std::string& usage,
                        const std::vector<Section>& sections) {
  // One width for all sections, so their right columns line up with each other. Being the maximum,
  // it also keeps width - left.size() below from wrapping around. With "-h, --help" (10) as the
  // longest entry, "quit" is followed by 10 - 4 + 2 = 8 spaces.
  size_t width = 0;
  for (const auto& s : sections)
    for (const auto& r : s.rows) width = std::max(width, r.first.size());
  std::string out = std::string(about) + "\n\n" + usage + "\n";
  for (const auto& s : sections) {
    out += "\n";
    out += s.title;
    out += ":\n";
    for (const auto& [left, right] : s.rows)
      out += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return out;
}

Section options_section() { return {"Options", {{std::string(HELP_OPTIONS), std::string(HELP_OPTIONS_ABOUT)}}}; }

std::string help_page(std::string_view program, const Path& path) {
  const CommandSpec& node = *path.back();
  std::vector<Section> sections;
  if (!node.subcommands.empty()) {
    Section commands{"Commands", {}};
    for (const auto& sub : node.subcommands)
      commands.rows.emplace_back(std::string(sub.name), std::string(sub.about));
    commands.rows.emplace_back(std::string(HELP_COMMAND), std::string(HELP_COMMAND_ABOUT));
    sections.push_back(std::move(commands));
  }
  if (node.arg)
    sections.push_back(
        {"Arguments", {{bracketed(*node.arg), std::string(node.arg->help) + " " + possible_values(*node.arg)}}});
  sections.push_back(options_section());
  return render_page(node.about, usage_line(program, path), sections);
}

std::string help_command_page(std::string_view program, const Path& path) {
  return render_page(HELP_COMMAND_ABOUT, help_usage_line(program, path),
                     {{"Arguments", {{std::string(HELP_COMMAND_ARG), std::string(HELP_COMMAND_ARG_ABOUT)}}},
                      options_section()});
}

// Edit distance, ASCII case ignored, so that a word typed in the wrong case finds its name.
size_t distance(std::string_view a, std::string_view b) {
  // A single row of the edit distance table: after round i, row[j] is the distance between the
  // first i characters of a and the first j of b. It starts as the row for an empty a, where j
  // insertions are needed.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal of the next column, so it has to be saved before it is
      // overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (text::ascii_lower(a[i - 1]) == text::ascii_lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The tolerance grows with the candidate, not with the typed word, so the two parameters must not
// be swapped. For "session" it is 7 / 3 = 2: "sesion" (distance 1) is close, "sess" (distance 3)
// is not. Names shorter than six characters allow one edit.
bool close_to(std::string_view word, std::string_view candidate) {
  return distance(word, candidate) <= std::max<size_t>(1, candidate.size() / 3);
}

// The subcommand (by full name) that `word` was probably meant to be. Aliases count as spellings
// of their command but are never shown.
std::optional<std::string_view> similar_subcommand(const CommandSpec& node, std::string_view word) {
  // The first candidate within tolerance wins, not the nearest one, so the table's order decides
  // between several; "help" is tried last.
  for (const auto& sub : node.subcommands) {
    if (close_to(word, sub.name)) return sub.name;
    for (auto alias : sub.aliases)
      if (close_to(word, alias)) return sub.name;
  }
  if (close_to(word, HELP_COMMAND)) return HELP_COMMAND;
  return std::nullopt;
}

std::optional<std::string_view> similar_value(const ArgSpec& arg, std::string_view word) {
  for (auto v : arg.possible_values)
    if (close_to(word, v)) return v;
  return std::nullopt;
}

// Looks at one subcommand at a time, name and aliases together, so an alias of an earlier entry
// would hide the same word as the name of a later one. The pointer refers into the node's own
// subcommands.
const CommandSpec* find_subcommand(const CommandSpec& node, std::string_view word) {
  for (const auto& sub : node.subcommands) {
    if (sub.name == word) return &sub;
    if (std::find(sub.aliases.begin(), sub.aliases.end(), word) != sub.aliases.end()) return &sub;
  }
  return nullptr;
}

// An error text: what went wrong (one or more lines), an optional tip, the usage line of the
// level concerned and the hint.
ParserText error_text(std::string head, std::optional<std::string> tip, const std::string& usage) {
  std::string out = "error: " + std::move(head) + "\n";
  if (tip) out += "\n  tip: " + *tip + "\n";
  out += "\n" + usage + "\n\n" + std::string(MORE_INFO) + "\n";
  return {ParserText::Kind::Error, std::move(out)};
}

ParserText unexpected_argument(std::string_view word, const std::string& usage) {
  return error_text("unexpected argument " + quoted(word) + " found", std::nullopt, usage);
}

ParserText unrecognised_subcommand(const CommandSpec& node, std::string_view word, const std::string& usage) {
  std::optional<std::string> tip;
  if (auto s = similar_subcommand(node, word)) tip = "a similar subcommand exists: " + quoted(*s);
  return error_text("unrecognised subcommand " + quoted(word), std::move(tip), usage);
}

// The head takes two lines here: the offending word, then the list of possible values, indented
// like the tip.
ParserText invalid_value(const ArgSpec& arg, std::string_view word, const std::string& usage) {
  std::optional<std::string> tip;
  if (auto s = similar_value(arg, word)) tip = "a similar value exists: " + quoted(*s);
  return error_text("invalid value " + quoted(word) + " for " + quoted(bracketed(arg)) + "\n  " +
                        possible_values(arg),
                    std::move(tip), usage);
}

ParserText help_text(std::string text) { return {ParserText::Kind::Help, std::move(text)}; }

// "help [COMMAND]..." at the level `path` ends at: the help of the level the words lead to.
ParserText help_command(std::string_view program, const Path& path, std::span<const std::string> words) {
  // The walk goes on in target while path stays at the level where "help" was typed, because
  // errors show the usage of that help command. "cache help reset" has its path at cache and its
  // target at reset.
  Path target = path;
  bool on_help = false;  // the words led to a help subcommand itself
  for (const std::string& w : words) {
    if (is_help_option(w)) return help_text(help_command_page(program, path));
    if (is_option_like(w)) return unexpected_argument(w, help_usage_line(program, path));
    const CommandSpec& node = *target.back();
    // Nothing lies below a leaf or a help subcommand, so there are no names to suggest. on_help
    // has to be tested as well, since target still ends at a level that has subcommands.
    if (on_help || node.subcommands.empty())
      return error_text("unrecognised subcommand " + quoted(w), std::nullopt, help_usage_line(program, path));
    if (w == HELP_COMMAND) {
      on_help = true;
      continue;
    }
    const CommandSpec* sub = find_subcommand(node, w);
    if (!sub) return unrecognised_subcommand(node, w, help_usage_line(program, path));
    target.push_back(sub);
  }
  // With no words, target equals path and the current level's own page is shown. "help cache help"
  // shows the usage "tell tovek cache help [COMMAND]...".
  return help_text(on_help ? help_command_page(program, target) : help_page(program, target));
}

}  // namespace

Expected<ParsedCommand, ParserText> parse_command(const CommandSpec& root, std::span<const std::string> args) {
  // An empty list is accepted: the program name is then empty, the loop does not run and the root
  // alone decides the answer.
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args.front());
  Path path{&root};
  std::optional<std::string_view> value;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    const CommandSpec& node = *path.back();
    // Options are tested before anything else, so a word such as "-x" never reaches the subcommand
    // or value lookup. Errors further left still win: "cache reset bad -h" reports "bad".
    if (is_help_option(w)) return make_unexpected(help_text(help_page(program, path)));
    if (is_option_like(w)) return make_unexpected(unexpected_argument(w, usage_line(program, path)));
    if (!node.subcommands.empty()) {
      // Tested before the table, so an entry named "help" there could not be reached. When "help"
      // is the last word, the subspan is empty.
      if (w == HELP_COMMAND) return make_unexpected(help_command(program, path, args.subspan(i + 1)));
      const CommandSpec* sub = find_subcommand(node, w);
      if (!sub) return make_unexpected(unrecognised_subcommand(node, w, usage_line(program, path)));
      path.push_back(sub);
      continue;
    }
    // Only the first word can become the value; in "cache reset ini oidc" the second falls through
    // to the unexpected argument below.
    if (node.arg && !value) {
      const auto& values = node.arg->possible_values;
      if (std::find(values.begin(), values.end(), w) == values.end())
        return make_unexpected(invalid_value(*node.arg, w, usage_line(program, path)));
      value = w;
      continue;
    }
    return make_unexpected(unexpected_argument(w, usage_line(program, path)));
  }

  const CommandSpec& leaf = *path.back();
  if (!leaf.subcommands.empty()) return make_unexpected(help_text(help_page(program, path)));
  // A leaf without an action is a mistake in the table; say so rather than do nothing silently.
  if (!leaf.action)
    return make_unexpected(error_text("the command " + quoted(command_path(program, path)) + " does nothing",
                                      std::nullopt, usage_line(program, path)));
  return ParsedCommand{*leaf.action, value};
}

}  // namespace tovek::console
