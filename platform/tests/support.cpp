/*
 * Gives tests private data directories and separate processes to run in. The admin tool is forked
 * and executed with its output collected through two pipes, while a Child forks without exec and
 * runs a function of the test in the copied process. Parent and child then exchange
 * newline-terminated lines over a pair of pipes, and the exit code carries the child's verdict
 * back. A Child's process is reaped exactly once, by its wait or by its destructor, and the stored
 * status tells which of them has to do it.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/charset.hpp"
#include "process/runtime.hpp"

namespace jurix::test {
namespace {

// The tests of the store, names and security services run on data directories of their own,
// without JurixInit (which succeeds once per process). A forked Child is a task and starts without
// this, as the shared library does.
[[maybe_unused]] const bool kUseWithoutInit = (allow_use_without_init(true), true);

std::filesystem::path make_temp_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jurix-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the result
  // points into that string until it is copied into the returned path.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return made;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// Reads what a descriptor delivers until it ends.
std::string read_all_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error other than an interruption is treated like the end, and what was read so far is
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string slurp(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string jmbcs(const std::string& utf8) { return charset::to_jmbcs(utf8); }

DataDir::DataDir(const std::string& ini, const std::string& leaf)
    : root_(make_temp_root()), path_(root_ / leaf) {
  ::mkdir(path_.c_str(), 0700);
  write(std::string("jurix.ini"), ini);
  ::chmod(file("jurix.ini").c_str(), 0600);
}

DataDir::~DataDir() {
  std::error_code ec;
  // Gives the owner access to the root again in case a test took it away, since the removal would
  // fail without it. Errors go into ec because a destructor must not throw.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(root_, ec);
}

void DataDir::write(const std::string& name, const std::string& content) const {
  write_file(file(name), content);
}

std::string DataDir::read(const std::string& name) const { return slurp(file(name)); }

Run jurixadm(const std::filesystem::path& data_dir, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of executed programs. The copies dup2 makes do
  // not inherit the flag, so standard output and error survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text{JURIXADM_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not change from here until the exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string env_data = "JURIX_DATA=" + data_dir.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::putenv(const_cast<char*>(env_data.c_str()));
    ::execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers and flushes
    // copied from the parent.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Run r;
  // Read both pipes without letting either fill up.
  std::string err_text;
  std::thread err_reader([&] { err_text = read_all_fd(err[0]); });
  // Ends only once every write end is closed, which is why the parent has closed its own copies
  // first.
  r.out = read_all_fd(out[0]);
  err_reader.join();
  r.err = std::move(err_text);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Child::Child(const std::filesystem::path& data_dir, Body body) {
  static std::atomic<int> counter{0};
  err_file_ = std::filesystem::temp_directory_path() /
              ("jurix-child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".err");
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::cout.flush();
  std::cerr.flush();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    in_ = down[0];
    out_ = up[1];
    const int fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::setenv("JURIX_DATA", data_dir.c_str(), 1);
    allow_use_without_init(false);
    int code = 1;
    try {
      code = body(*this);
    } catch (...) {
      // An exception must not leave this block, or the child would carry on as a second copy of
      // the test runner.
      code = 3;
    }
    // Failures recorded in the child's memory are invisible to the parent, so they are turned into
    // an exit code. A nonzero code from the body is kept.
    if (code == 0 && ::testing::Test::HasFailure()) code = 1;
    std::cout.flush();
    _exit(code);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
}

Child::~Child() {
  // Without a status the child has not been reaped, so its process ID still belongs to it and can
  // be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  std::error_code ec;
  std::filesystem::remove(err_file_, ec);
}

void Child::send(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(out_, text.data(), text.size());
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. An empty line
// and the end of the pipe look the same to the caller.
std::string Child::receive() {
  std::string line;
  char c;
  while (::read(in_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void Child::tell(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(to_child_, text.data(), text.size());
}

std::optional<std::string> Child::expect(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may deliver several lines: from "a\nb\n" this call answers "a" and the next one "b"
    // without polling. Buffered lines are answered even when the timeout has run out.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p {from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      // Storing -1 makes later calls answer the same and keeps the destructor from signalling a
      // process that is gone.
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by SIGABRT, signal 6, gives 134.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

std::string Child::stderr_text() const { return slurp(err_file_); }

}  // namespace jurix::test

#include "jurixlib.h"

namespace jurix::test {

uint16_t init_platform(const char* task_path) {
  std::string arg0 = jmbcs(task_path ? task_path : "/usr/local/bin/jurix_tests");
  char* jargv[] = {arg0.data()};
  if (JSTATUS s = JurixInit(1, jargv)) return s;
  if (task_path == nullptr) return 0;
  // JurixInit gets the path in the platform character set, AddInSDKInit the unconverted bytes.
  std::string raw = task_path;
  char* argv[] = {raw.data()};
  return AddInSDKInit(1, argv);
}

}  // namespace jurix::test
