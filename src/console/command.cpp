#include "console/command.hpp"

namespace tovek::console {

// What each leaf of the table stands for. parse_console's switch names every one without a
// default, and the console library is built with -Werror=switch, so an action added here does not
// compile until it has its command.
enum class Action : unsigned char { Quit, CacheReset, CacheShow, Version };

namespace {

std::vector<std::string_view> cache_names() {
  std::vector<std::string_view> names;
  for (CacheName n : ALL_CACHE_NAMES) names.push_back(cache_name_text(n));
  return names;
}

}  // namespace

CommandSpec console_command() {
  CommandSpec reset{.name = "reset",
                    .aliases = {"r", "re", "res", "rese"},
                    .about = "Resets the specified cache, or all caches if not specified",
                    .action = Action::CacheReset,
                    .arg = ArgSpec{"WHICH", "The cache to reset", cache_names()},
                    .subcommands = {}};
  CommandSpec show{.name = "show",
                   .aliases = {"s", "sh", "sho"},
                   .about = "Shows the specified cache, or all caches if not specified",
                   .action = Action::CacheShow,
                   .arg = ArgSpec{"WHICH", "The cache to show", cache_names()},
                   .subcommands = {}};
  CommandSpec quit{.name = "quit", .aliases = {"q", "qu", "qui"}, .about = "Quits the task", .action = Action::Quit};
  CommandSpec cache{.name = "cache",
                    .aliases = {"c", "ca", "cac", "cach"},
                    .about = "Cache commands",
                    .arg = std::nullopt,
                    .subcommands = {std::move(reset), std::move(show)}};
  CommandSpec version{.name = "version", .aliases = {"V", "v"}, .about = "Print the version", .action = Action::Version};
  return CommandSpec{.name = "tovek-server",
                     .aliases = {},
                     .about = "Tovek Server",
                     .arg = std::nullopt,
                     .subcommands = {std::move(quit), std::move(cache), std::move(version)}};
}

Expected<Console, ParserText> parse_console(const CommandSpec& root, std::span<const std::string> args) {
  auto parsed = parse_command(root, args);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  const std::optional<CacheName> which = parsed->value ? parse_cache_name(*parsed->value) : std::nullopt;
  switch (parsed->action) {
    case Action::Quit: return Console{Quit{}};
    case Action::CacheReset: return Console{Cache{Reset{which}}};
    case Action::CacheShow: return Console{Cache{Show{which}}};
    case Action::Version: return Console{Version{}};
  }
  // Only a value cast into Action from outside its enumerators gets here; no table makes one.
  return make_unexpected(ParserText{ParserText::Kind::Error, "error: the command does nothing\n"});
}

}  // namespace tovek::console
