/*
 * Checks how a console line becomes a command, a help text or an error text, without carrying out
 * a command. parse_line splits the line into words and gives them to the parser, and help_of adds
 * the demand that the outcome is help. Commands are compared as values, while help and errors are
 * compared as text, in full for the main cases and by their telling lines for the others.
 */
#include "console/command.hpp"

#include <gtest/gtest.h>

#include "console/split.hpp"

namespace tovek::console {
namespace {

// The first argument takes the place of a program name and is one element in spite of its space,
// so the words of the line start at index 1.
Expected<Console, ParserText> parse_line(const std::string& line) {
  std::vector<std::string> args{"tell tovek"};
  auto words = split_words(line);
  EXPECT_TRUE(words) << line;
  // A line that cannot be split has already failed the expectation above; it is then parsed as if
  // it were empty.
  if (words) args.insert(args.end(), words->begin(), words->end());
  return parse_console(console_command(), args);
}

// The help text a line gives; a failure when it gives a command or an error.
std::string help_of(const std::string& line) {
  auto r = parse_line(line);
  // A parsed command has no error to read, so this returns before r.error() is touched.
  if (r) {
    ADD_FAILURE() << "'" << line << "' parsed as a command";
    return {};
  }
  EXPECT_EQ(r.error().kind, ParserText::Kind::Help) << line << "\n" << r.error().text;
  return r.error().text;
}

// The second column starts two spaces after the longest entry, "-h, --help" with its ten
// characters; shorter names such as "quit" are padded to match. Aliases are accepted but not
// listed.
const std::string TOP_HELP =
    "Tovek Server\n"
    "\n"
    "Usage: tell tovek <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  quit        Quits the task\n"
    "  cache       Cache commands\n"
    "  version     Print the version\n"
    "  help        Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string CACHE_HELP =
    "Cache commands\n"
    "\n"
    "Usage: tell tovek cache <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  reset       Resets the specified cache, or all caches if not specified\n"
    "  show        Shows the specified cache, or all caches if not specified\n"
    "  help        Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// The possible values have the same names and order as the reports and resets of all caches.
const std::string RESET_HELP =
    "Resets the specified cache, or all caches if not specified\n"
    "\n"
    "Usage: tell tovek cache reset [WHICH]\n"
    "\n"
    "Arguments:\n"
    "  [WHICH]     The cache to reset [possible values: idpcat, ini, ltpa-lookup, person-lookup, "
    "server-lookup, session, oidc]\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

TEST(ConsoleHelp, EachLevelListsFullNamesOnly) {
  // A line that ends where a subcommand is required asks for the help of that level.
  for (std::string line : {"", "   ", "#note", "help", "-h", "--help"})
    EXPECT_EQ(help_of(line), TOP_HELP) << "'" << line << "'";
  // An alias leads to the same text as the full name, and the usage line always shows "cache",
  // whichever spelling was typed.
  for (std::string line : {"cache", "c", "cache -h", "ca --help", "help cache", "help c", "cache help"})
    EXPECT_EQ(help_of(line), CACHE_HELP) << line;
  // Help can be asked for at the end, through "help" in front or through "help" inside the group.
  // It also wins over a complete command, as "cache reset ini --help" shows.
  for (std::string line : {"cache reset -h", "c r --help", "help cache reset", "cache help reset",
                           "cache reset ini --help"})
    EXPECT_EQ(help_of(line), RESET_HELP) << line;

  EXPECT_EQ(help_of("quit -h"),
            "Quits the task\n\nUsage: tell tovek quit\n\nOptions:\n  -h, --help  Print help\n");
  EXPECT_EQ(help_of("help version"),
            "Print the version\n\nUsage: tell tovek version\n\nOptions:\n  -h, --help  Print help\n");
  const std::string show = help_of("cache show -h");
  EXPECT_EQ(show.substr(0, show.find('\n')), "Shows the specified cache, or all caches if not specified");
  EXPECT_NE(show.find("Usage: tell tovek cache show [WHICH]\n"), std::string::npos);
  EXPECT_NE(show.find("  [WHICH]     The cache to show [possible values: idpcat, ini,"), std::string::npos);

  // "[COMMAND]..." has twelve characters, two more than "-h, --help", so the option line gets two
  // more spaces here than in the other help texts.
  EXPECT_EQ(help_of("help help"),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: tell tovek help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help    Print help\n");
  const std::string cache_help_help = help_of("cache help help");
  // The usage line carries the path to the help command, so the one inside the cache group differs
  // from the top one.
  EXPECT_NE(cache_help_help.find("Usage: tell tovek cache help [COMMAND]...\n"), std::string::npos);
}

// The aliases are a fixed set and not just any beginning: "v" and "V" stand for version, but "ver"
// is refused in the error cases below. Quotes around a value are gone before it is matched.
TEST(ConsoleParse, NamesAndAliasesGiveTheCommand) {
  struct Case {
    std::string line;
    Console command;
  } cases[] = {
      {"q", {Quit{}}},
      {"qu", {Quit{}}},
      {"qui", {Quit{}}},
      {"quit", {Quit{}}},
      {"V", {Version{}}},
      {"v", {Version{}}},
      {"version", {Version{}}},
      {"c s ini", {Cache{Show{CacheName::Ini}}}},
      {"ca sh ini", {Cache{Show{CacheName::Ini}}}},
      {"cach sho ini", {Cache{Show{CacheName::Ini}}}},
      {"cache show ini", {Cache{Show{CacheName::Ini}}}},
      {"cache show 'ini'", {Cache{Show{CacheName::Ini}}}},
      {"cache show \"ini\"", {Cache{Show{CacheName::Ini}}}},
      {"cache show", {Cache{Show{}}}},
      {"cache reset", {Cache{Reset{}}}},
      {"cac rese person-lookup", {Cache{Reset{CacheName::PersonLookup}}}},
      {"c r oidc", {Cache{Reset{CacheName::Oidc}}}},
  };
  for (const auto& c : cases) {
    auto r = parse_line(c.line);
    // The message is only put together when the check fails, so r.error() is not read on a
    // successful parse.
    ASSERT_TRUE(r) << c.line << "\n" << r.error().text;
    EXPECT_TRUE(*r == c.command) << c.line;
  }
  // Goes from each name to its text and back through the parser, so a cache whose text the parser
  // does not accept fails here.
  for (CacheName name : ALL_CACHE_NAMES) {
    auto r = parse_line("cache show " + std::string(cache_name_text(name)));
    ASSERT_TRUE(r) << cache_name_text(name);
    EXPECT_TRUE(*r == Console{Cache{Show{name}}}) << cache_name_text(name);
  }
}

// Matching is exact about case, so "Quit" and "INI" are errors. A word starting with a dash is
// reported as an unexpected argument, other unknown words as a subcommand or value, and '' counts
// as a word that is there but empty. The usage line belongs to the deepest level reached before
// the problem.
TEST(ConsoleParse, ErrorsNameTheWordAndShowTheUsageOfTheirLevel) {
  struct Case {
    std::string line;
    std::string first_line;
    std::string usage;
  } cases[] = {
      {"Quit", "error: unrecognised subcommand 'Quit'", "Usage: tell tovek <COMMAND>"},
      {"quitt", "error: unrecognised subcommand 'quitt'", "Usage: tell tovek <COMMAND>"},
      {"ver", "error: unrecognised subcommand 'ver'", "Usage: tell tovek <COMMAND>"},
      {"''", "error: unrecognised subcommand ''", "Usage: tell tovek <COMMAND>"},
      {"-V", "error: unexpected argument '-V' found", "Usage: tell tovek <COMMAND>"},
      {"--version", "error: unexpected argument '--version' found", "Usage: tell tovek <COMMAND>"},
      {"quit now", "error: unexpected argument 'now' found", "Usage: tell tovek quit"},
      {"cache sow", "error: unrecognised subcommand 'sow'", "Usage: tell tovek cache <COMMAND>"},
      {"cache -x", "error: unexpected argument '-x' found", "Usage: tell tovek cache <COMMAND>"},
      {"cache reset INI", "error: invalid value 'INI' for '[WHICH]'", "Usage: tell tovek cache reset [WHICH]"},
      {"cache reset ini ini", "error: unexpected argument 'ini' found", "Usage: tell tovek cache reset [WHICH]"},
      {"c s -V", "error: unexpected argument '-V' found", "Usage: tell tovek cache show [WHICH]"},
      {"help nonsense", "error: unrecognised subcommand 'nonsense'", "Usage: tell tovek help [COMMAND]..."},
      {"help quit extra", "error: unrecognised subcommand 'extra'", "Usage: tell tovek help [COMMAND]..."},
      {"cache help -x", "error: unexpected argument '-x' found", "Usage: tell tovek cache help [COMMAND]..."},
      // The first problem, read from the left, is the one reported.
      {"quitt -h", "error: unrecognised subcommand 'quitt'", "Usage: tell tovek <COMMAND>"},
  };
  for (const auto& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_FALSE(r) << c.line;
    const ParserText& t = r.error();
    EXPECT_EQ(t.kind, ParserText::Kind::Error) << c.line;
    EXPECT_EQ(t.text.substr(0, t.text.find('\n')), c.first_line) << c.line;
    // The newlines on both sides demand a whole line. Without them the usage "tell tovek quit"
    // would also be found at the start of a longer one.
    EXPECT_NE(t.text.find("\n" + c.usage + "\n"), std::string::npos) << c.line << "\n" << t.text;
    const std::string hint = "\n\nFor more information, try '--help'.\n";
    // The sizes are unsigned, so the subtraction below would wrap around for a text shorter than
    // the hint.
    ASSERT_GE(t.text.size(), hint.size());
    EXPECT_EQ(t.text.substr(t.text.size() - hint.size()), hint) << c.line;
  }
}

// These texts fix the spacing that the table above leaves open: the possible values follow the
// first line directly, while the tip, the usage and the hint are set apart by empty lines.
TEST(ConsoleParse, ErrorTextsInFull) {
  auto quitt = parse_line("quitt");
  ASSERT_FALSE(quitt);
  EXPECT_EQ(quitt.error().text,
            "error: unrecognised subcommand 'quitt'\n"
            "\n"
            "  tip: a similar subcommand exists: 'quit'\n"
            "\n"
            "Usage: tell tovek <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");

  auto upper = parse_line("cache reset INI");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().text,
            "error: invalid value 'INI' for '[WHICH]'\n"
            "  [possible values: idpcat, ini, ltpa-lookup, person-lookup, server-lookup, session, oidc]\n"
            "\n"
            "  tip: a similar value exists: 'ini'\n"
            "\n"
            "Usage: tell tovek cache reset [WHICH]\n"
            "\n"
            "For more information, try '--help'.\n");

  // A word typed in the wrong case is pointed to its command, never to an alias.
  auto q = parse_line("Q");
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().text.find("  tip: a similar subcommand exists: 'quit'\n"), std::string::npos);
  // Nothing close: no tip.
  auto far = parse_line("cache reset xyzzy");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text.find("tip:"), std::string::npos);
}

}  // namespace
}  // namespace tovek::console
