// `tell`, `stop`, `show tasks` and `show stat`: the administrator's side of the control store.

#include <ctime>

#include <fmt/format.h>

#include "core/charset.hpp"
#include "jurixadm.hpp"
#include "jurixlib.h"

namespace jurixadm {
namespace {

// Turns the status of a failed queue or stop call into a sentence about the task. A missing queue,
// a queue whose owner has ended and a task that is not running get their own wording; other errors
// keep their own message.
std::string not_running(const std::string& task, const jurix::CoreError& e) {
  const std::string queue = JURIX_TASK_QUEUE_PREFIX + task;
  if (e.status == JERR_MQ_NOT_FOUND)
    return "task " + task + " is not running (there is no queue " + queue + ")";
  if (e.status == JERR_MQ_OWNER_GONE)
    return "task " + task + " is not running (the process that owned " + queue + " has ended)";
  if (e.status == JERR_TASK_NOT_RUNNING) return "task " + task + " is not running";
  return e.message;
}

// A value on one line: control characters (a version file's final line feed, say) are escaped.
std::string one_line(const std::string& v) {
  // The backslash is escaped too, so the output stays unambiguous: a real line feed prints as \n,
  // while a backslash followed by n prints as \\n.
  std::string out;
  // Read as unsigned char, so bytes from 0x80 up, as in UTF-8 text, are not negative, do not count
  // as control characters and pass unchanged.
  for (unsigned char c : v) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == '\\') out += "\\\\";
    else out += static_cast<char>(c);
  }
  return out;
}

// Takes microseconds since the epoch and prints local time; the fraction is dropped, so 1999999
// counts as second 1.
std::string format_time(int64_t us) {
  const std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// The word must stand alone, in either case of letters: `QUIT` counts, `quit now` is an ordinary
// command.
bool is_quit(const Args& words) {
  return words.size() == 1 && jurix::charset::ascii_iequal(words[0], "quit");
}

}  // namespace

// Puts the words into the task's queue as one message. Word boundaries are lost on the way, since
// the words are joined with single blanks: `tell T "a b" c` sends "a b c".
Outcome verb_tell(const Args& args) {
  if (args.size() < 2) return usage_error("usage: jurixadm tell TASK WORDS...");
  const std::string& task = args[0];
  const Args words(args.begin() + 1, args.end());
  std::string message;
  for (const auto& w : words) {
    if (!message.empty()) message += ' ';
    message += w;
  }
  // Checked before the store is opened, so an overlong message is refused with its size whether or
  // not the task runs.
  if (message.size() > JURIX_MQ_MAX_MESSAGE)
    return failure(fmt::format("the message is {} bytes long; a task's queue takes at most {}",
                               message.size(), JURIX_MQ_MAX_MESSAGE));
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto store = open_store(*dir);
  if (!store) return tl::unexpected(store.error());
  // The message goes first and the stop request second; the error text further down, which says
  // that quit was delivered, relies on this order.
  if (auto r = (*store)->put(JURIX_TASK_QUEUE_PREFIX + task, message); !r)
    return failure(not_running(task, r.error()));
  // The platform's server turns quit into a stop request of the task (and delivers it as well).
  if (is_quit(words))
    if (auto r = (*store)->request_stop(task); !r)
      return failure("quit was delivered, but no running task " + task + " could be asked to stop");
  return {};
}

// Unlike `tell TASK quit`, this puts no message into the queue and only files the stop request.
Outcome verb_stop(const Args& args) {
  if (args.size() != 1) return usage_error("usage: jurixadm stop TASK");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto store = open_store(*dir);
  if (!store) return tl::unexpected(store.error());
  if (auto r = (*store)->request_stop(args[0]); !r) return failure(not_running(args[0], r.error()));
  return {};
}

Outcome show_tasks(const Args& args) {
  if (!args.empty()) return usage_error("usage: jurixadm show tasks");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto store = open_store(*dir);
  if (!store) return tl::unexpected(store.error());
  (void)(*store)->prune_dead();
  // Runs after the pruning above, whose result is ignored because the list can be shown without
  // it.
  auto lines = (*store)->live_status_lines();
  if (!lines) return failure(lines.error().message);
  std::string text;
  for (const auto& l : *lines) text += one_line(l.name) + "  " + one_line(l.text) + "\n";
  out(text);
  return {};
}

Outcome show_stat(const Args& args) {
  if (args.size() > 1) return usage_error("usage: jurixadm show stat [FACILITY]");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto store = open_store(*dir);
  if (!store) return tl::unexpected(store.error());
  // Left empty when no facility is named, which is distinct from naming an empty one. The view
  // points into args, which outlives the call below.
  std::optional<std::string_view> facility;
  if (!args.empty()) facility = args[0];
  auto stats = (*store)->live_stats(facility);
  if (!stats) return failure(stats.error().message);
  std::string text;
  for (const auto& s : *stats) {
    std::string value;
    // The kind says which member of the record holds the value: number, time_us or, for the
    // remaining kinds, text.
    switch (s.kind) {
      case JURIX_STAT_NUMBER: value = fmt::format("{}", s.number); break;
      case JURIX_STAT_TIME: value = format_time(s.time_us); break;
      default: value = one_line(s.text); break;
    }
    // Names are escaped like text values, so each statistic stays on a line of its own.
    text += one_line(s.facility) + "." + one_line(s.name) + " = " + value + "\n";
  }
  out(text);
  return {};
}

}  // namespace jurixadm
