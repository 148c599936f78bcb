#pragma once
// The server task: start-up in its fixed order, the runtime around the server body, and both ends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/version.hpp"

namespace tovek::main {

// Runs the whole task; returns after a normal end and after a reported start-up error.
void main();

// The runtime's thread hooks: every worker and blocking thread is a platform thread.
void platform_thread_start();
void platform_thread_stop();

// The lines a start-up error shows on the server console, one per line of its report.
std::vector<std::string> report_lines(const Error& error);

// Removes the deploy databases that earlier runs left in the fixed deploy directory, and empties
// and removes the directories that runs made for themselves while the fixed one was refused.
void remove_deploy_leftovers();

}  // namespace tovek::main
