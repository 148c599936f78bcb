#pragma once
// The server console's commands ("tell tovek <command>"): each message on the task's queue is one
// command line, split into words, parsed against the command set and run. Every answer, help text
// and error text goes straight to the server console, one console line per text line, whatever the
// log filter says.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/command.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::console {

// Answers every message waiting on `queue` (the task's open queue), oldest first. Success once the
// queue is empty; a failed read answers its error and leaves the messages after it queued.
Expected<void, Error> process_console_commands(uint32_t queue);

// The same loop over any source of messages: `next` answers the next message, none when there is
// no more, or the error that ends the loop.
using NextMessage = std::function<Expected<std::optional<std::string>, Error>()>;
Expected<void, Error> process_messages(const NextMessage& next);

// Answers one message: its bytes as they came off the queue.
void answer_message(std::string_view message);

// Runs a parsed command.
void run_command(const Console& command);

}  // namespace tovek::console
