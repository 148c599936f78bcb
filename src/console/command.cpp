#include "console/command.hpp"

namespace tovek::console {
namespace {

// What each leaf of the table stands for.
namespace action {
enum : unsigned { Quit = 1, CacheReset, CacheShow, Version };
}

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
                    .action = action::CacheReset,
                    .arg = ArgSpec{"WHICH", "The cache to reset", cache_names()},
                    .subcommands = {}};
  CommandSpec show{.name = "show",
                   .aliases = {"s", "sh", "sho"},
                   .about = "Shows the specified cache, or all caches if not specified",
                   .action = action::CacheShow,
                   .arg = ArgSpec{"WHICH", "The cache to show", cache_names()},
                   .subcommands = {}};
  CommandSpec quit{.name = "quit", .aliases = {"q", "qu", "qui"}, .about = "Quits the task", .action = action::Quit};
  CommandSpec cache{.name = "cache",
                    .aliases = {"c", "ca", "cac", "cach"},
                    .about = "Cache commands",
                    .action = CommandSpec::NO_ACTION,
                    .arg = std::nullopt,
                    .subcommands = {std::move(reset), std::move(show)}};
  CommandSpec version{.name = "version", .aliases = {"V", "v"}, .about = "Print the version", .action = action::Version};
  return CommandSpec{.name = "tovek-server",
                     .aliases = {},
                     .about = "Tovek Server",
                     .action = CommandSpec::NO_ACTION,
                     .arg = std::nullopt,
                     .subcommands = {std::move(quit), std::move(cache), std::move(version)}};
}

Expected<Console, ParserText> parse_console(const CommandSpec& root, std::span<const std::string> args) {
  auto parsed = parse_command(root, args);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  const std::optional<CacheName> which = parsed->value ? parse_cache_name(*parsed->value) : std::nullopt;
  switch (parsed->action) {
    case action::Quit: return Console{Quit{}};
    case action::CacheReset: return Console{Cache{Reset{which}}};
    case action::CacheShow: return Console{Cache{Show{which}}};
    case action::Version: return Console{Version{}};
  }
  // Only an action missing from the switch above gets here.
  return make_unexpected(ParserText{ParserText::Kind::Error, "error: the command does nothing\n"});
}

}  // namespace tovek::console
