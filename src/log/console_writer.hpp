#pragma once
// ConsoleWriter: turns one formatted event into server console lines. The bytes are read as UTF-8
// (invalid sequences become U+FFFD, so the platform's translation never sees broken text), split
// at line feeds, cleaned of terminal escape sequences, and each line goes to the server console
// under the task's name. It never reports a failure: what the platform does with a line is the
// platform's business.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::log {

// `line` without ANSI escape sequences: CSI (ESC '['), the string sequences OSC, DCS, SOS, PM and
// APC (ended by BEL or ESC '\', or else by the end of the line), and the two-byte and
// intermediate-byte escapes. A lone ESC is dropped.
std::string strip_ansi_escapes(std::string_view line);

// The console lines of one block: decoded, split at LF (a CR just before the LF goes with it; the
// empty piece after a final LF is no line; empty lines between others are lines), then stripped.
std::vector<std::string> console_lines(std::string_view block);

class ConsoleWriter {
 public:
  // Receives each line with the task name; in the server this is japi::addin_log_message.
  using Sink = std::function<void(std::string_view task, std::string line)>;

  ConsoleWriter(std::string task, Sink sink);

  const std::string& task() const { return task_; }

  // Sends the lines of `block` in order.
  void write(std::string_view block) const;

 private:
  std::string task_;
  Sink sink_;
};

}  // namespace tovek::log
