#pragma once
// Child processes for whole-process tests: the task and jurixadm run against a test's own data
// directory, with their output captured in files.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovek::test {

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts `program` with `args`; `env` is added to the test's environment.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (or 128 + signal) once the process ended within `limit`, else none.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string out() const;
  std::string err() const;
  // For a failure message: whether the process runs or how it ended (its exit status or the
  // signal that ended it), then all it printed on stdout and stderr.
  std::string state();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int raw_status_ = 0;  // waitpid's, once the process ended
  std::string program_;
  TempDir output_;
};

// Runs a program to its end (at most `limit`) and answers its status and output.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// The program `name` found on PATH, or none.
std::optional<std::string> find_in_path(const std::string& name);

// A loopback TCP port that is free and stays this process's own until it ends: outside the range
// the kernel picks ports from, and claimed from every other test process. A program started on it
// later, or again after a stop, finds it free.
uint16_t free_port();

// Waits until `predicate` holds, checking every 20 ms, for at most `limit`: a safety net, not a
// measure (what comes in milliseconds on an idle machine can take seconds under a sanitizer on two
// busy cores, and a wait that holds returns as soon as it does).
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits until a process a test started is up, as `ready` tells (it printed its "listening", its
// log says so, it answers), or until it ends, which fails at once. `limit` is a safety net only:
// a sanitizer build on two busy cores can take tens of seconds to start, and a process that hangs
// fails no sooner than this. A failure says what the process is then and what it printed; a caller
// adds what else it knows (`<< data.console()`).
template <class P>
::testing::AssertionResult comes_up(Process& process, P ready,
                                    std::chrono::milliseconds limit = std::chrono::seconds(90));
// The same, for a process that says it is up by printing `text` on its stdout.
::testing::AssertionResult prints(Process& process, const std::string& text,
                                  std::chrono::milliseconds limit = std::chrono::seconds(90));

// A data directory made with `jurixadm init`, and the commands that work on it.
class DataDir {
 public:
  DataDir();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::map<std::string, std::string> env() const { return {{"JURIX_DATA", path().string()}}; }
  RunResult jurixadm(const std::vector<std::string>& args) const;
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    return dir_.write(name, content);
  }
  std::string console() const;  // the whole console log so far

 private:
  TempDir dir_;
};

}  // namespace tovek::test

#include <thread>

template <class P>
bool tovek::test::eventually(P predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

template <class P>
::testing::AssertionResult tovek::test::comes_up(Process& process, P ready, std::chrono::milliseconds limit) {
  const auto begin = std::chrono::steady_clock::now();
  bool ended = false;
  const bool up = eventually([&] { return ready() || (ended = !process.running()); }, limit) && !ended;
  // A process that said it was up and ended at once is up, as far as this wait goes.
  if (up || ready()) return ::testing::AssertionSuccess();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  return ::testing::AssertionFailure() << "the process did not come up " << (ended ? "before it ended" : "in time")
                                       << " (waited " << waited.count() << " ms): " << process.state();
}
