#include "console/console.hpp"

#include <vector>

#include "console/cache_commands.hpp"
#include "console/split.hpp"
#include "http/web_version.hpp"
#include "japi/addin.hpp"
#include "japi/mq.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace tovek::console {
namespace {

void line(std::string text) { japi::addin_log_message(japi::TASK_NAME, std::move(text)); }

// "tell tovek": how the administrator addresses the task, shown as the program name in usage lines.
std::string program_name() {
  return "tell " + text::ascii_lower(japi::TASK_NAME);
}

// One console line per line of the text. The parser's texts end with a line feed, so the last
// line written is empty: it sets the answer off from what follows on the console.
void write_lines(std::string_view text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      line(std::string(text.substr(start)));
      return;
    }
    line(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
}

}  // namespace

// One overload per alternative and none for "any": a command added to ConsoleCommand or
// CacheCommand without its handler here does not compile.
void run_command(const Console& command) {
  std::visit(overloaded{
                 // Nothing to do: the platform stops the task, and the add-in loop sees that in
                 // its idle call.
                 [](const Quit&) {},
                 [](const Version&) {
                   line("Tovek server version: " + std::string(VERSION));
                   if (auto web = http::check_web_version()) line("Tovek web version: " + *web);
                 },
                 [](const Cache& cache) {
                   std::visit(overloaded{[](const Reset& reset) { clear_caches(reset.which); },
                                         [](const Show& show) { show_cache_stats(show.which); }},
                              cache.command);
                 },
             },
             command.command);
}

void answer_message(std::string_view message) {
  // Only a UTF-8 line can be split and echoed safely: the console expects text, and a cut in the
  // middle of a byte sequence could not be told from one.
  if (!utf8::valid(message)) {
    line("Console command ignored: it is not valid UTF-8.");
    return;
  }
  // A line that cannot be split (an open quote, a trailing backslash) is taken as empty, so the
  // administrator gets the help.
  std::vector<std::string> args{program_name()};
  if (auto words = split_words(message))
    args.insert(args.end(), std::make_move_iterator(words->begin()), std::make_move_iterator(words->end()));
  auto parsed = parse_console(console_command(), args);
  if (parsed)
    run_command(*parsed);
  else
    write_lines(parsed.error().text);
}

Expected<void, Error> process_messages(const NextMessage& next) {
  for (;;) {
    auto message = next();
    if (!message) return make_unexpected(std::move(message.error()));
    if (!*message) return {};
    answer_message(**message);
  }
}

Expected<void, Error> process_console_commands(uint32_t queue) {
  return process_messages([queue] { return japi::mq_get(queue, 0); });
}

}  // namespace tovek::console
