#pragma once
// Test support for the stand-in: private temporary data directories, jurixadm run as a process,
// and child processes for tests that need the library's process-wide state (JurixInit succeeds
// once per process, so each such test runs its body in a forked child).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jurix::test {

// A temporary data directory (mode 0700) with a jurix.ini, removed when the test ends.
class DataDir {
 public:
  explicit DataDir(const std::string& ini = "ServerName=CN=Server1/O=Example\n",
                   const std::string& leaf = "data");
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path root_;  // holds path_, so tests can use a data dir that does not exist
  std::filesystem::path path_;
};

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs jurixadm with JURIX_DATA set to `data_dir`.
Run jurixadm(const std::filesystem::path& data_dir, const std::vector<std::string>& args);

// A forked child that runs `body` with JURIX_DATA set to `data_dir`; its exit code is the body's
// answer, or 1 when the body recorded a GoogleTest failure. The child's standard error goes to a
// file the parent can read after the child ended.
class Child {
 public:
  using Body = std::function<int(Child&)>;
  Child(const std::filesystem::path& data_dir, Body body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Child side: one line to the parent; the next line from the parent (empty at its end).
  void send(const std::string& line);
  std::string receive();

  // Parent side.
  void tell(const std::string& line);
  // The next line from the child, or nullopt after `timeout` or at the child's end.
  std::optional<std::string> expect(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit code; kills the child and answers -1 after `timeout`; 128 + n for death by signal n.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;  // parent's ends
  int in_ = -1, out_ = -1;               // child's ends
  std::string buffered_;
  std::filesystem::path err_file_;
  std::optional<int> status_;
};

std::string slurp(const std::filesystem::path& path);

// The byte string of `utf8` in the platform character set, NUL-terminated.
std::string jmbcs(const std::string& utf8);

}  // namespace jurix::test

namespace jurix::test {

// In a child: JurixInit with one argument (the program path), and AddInSDKInit when `task` is
// given (the task's name is the base name of argument 0). Answers the first failing status.
uint16_t init_platform(const char* task_path = nullptr);

}  // namespace jurix::test
