#pragma once
// The server task: start-up in its fixed order, the runtime around the server body, and both ends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/version.hpp"

namespace tovek::main {

// The heap OpenSSL allocates from, as the program's entry left it before anything else ran
// (program_main.cpp).
enum class OpensslHeap {
  Malloc,       // the build keeps OpenSSL on malloc (the sanitizer builds, which bring their own)
  CLibrary,     // the C library's own heap, while malloc is jemalloc's
  // Asked for and not made, so OpenSSL stays on malloc: the __libc_ functions are not the C
  // library's in this process (something else defines them), or OpenSSL had already allocated.
  NotCLibrary,
  Refused,
};

// Runs the whole task; returns after a normal end and after a reported start-up error. The heap
// OpenSSL uses is logged once the log is up.
void main(OpensslHeap openssl_heap);

// The runtime's thread hooks: every worker and blocking thread is a platform thread.
void platform_thread_start();
void platform_thread_stop();

// The lines a start-up error shows on the server console, one per line of its report.
std::vector<std::string> report_lines(const Error& error);

// Removes the deploy databases that earlier runs left in the fixed deploy directory, and empties
// and removes the directories that runs made for themselves while the fixed one was refused.
void remove_deploy_leftovers();

}  // namespace tovek::main
