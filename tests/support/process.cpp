#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovek::test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
    : program_(program) {
  const std::string out_path = (output_ / "stdout").string();
  const std::string err_path = (output_ / "stderr").string();
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is built before fork: the child of a threaded process may only make
  // async-signal-safe calls, which setenv is not.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : merged) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      raw_status_ = raw;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::out() const { return read_file(output_ / "stdout"); }
std::string Process::err() const { return read_file(output_ / "stderr"); }

std::string Process::state() {
  std::ostringstream said;
  said << program_ << " (pid " << pid_ << ") ";
  if (running()) {
    said << "still runs";
  } else if (WIFSIGNALED(raw_status_)) {
    const int sig = WTERMSIG(raw_status_);
    said << "was ended by signal " << sig << " (" << (sigabbrev_np(sig) ? sigabbrev_np(sig) : "?") << ")";
  } else {
    said << "exited with status " << WEXITSTATUS(raw_status_);
  }
  const auto shown = [&](const char* name, const std::string& text) {
    said << "\n--- its " << name;
    if (text.empty()) {
      said << ": nothing";
      return;
    }
    said << ":\n" << text;
    if (!text.ends_with('\n')) said << "\n";
    said << "--- end of its " << name;
  };
  shown("stdout", out());
  shown("stderr", err());
  return said.str();
}

::testing::AssertionResult prints(Process& process, const std::string& text, std::chrono::milliseconds limit) {
  auto result = comes_up(process, [&] { return process.out().find(text) != std::string::npos; }, limit);
  if (!result) result << "\n(it was to print \"" << text << "\")";
  return result;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  Process p(program, args, env);
  RunResult r;
  auto status = p.wait(limit);
  r.status = status ? *status : -1;
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

namespace {

// The ports the kernel picks from by itself: for a bind to port 0 and for every outgoing connection.
std::pair<unsigned, unsigned> ephemeral_range() {
  unsigned low = 0, high = 0;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (in >> low >> high && low <= high) return {low, high};
  return {32768, 60999};
}

// Whether a listener could bind 127.0.0.1:`port` now, with SO_REUSEADDR as the task's listeners and
// the peers have it (so that what a test before left in TIME_WAIT does not count).
bool bindable(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

uint16_t free_port() {
  // A port the kernel would hand out could be taken, between this call and the bind of the program
  // it is meant for, by any outgoing connection or bind to port 0 on the machine, and a restart on
  // the same port would race with them again. So the port comes from outside that range, and a
  // lock on a file named for it, held by this process until it ends, keeps every other test process
  // (of any build tree) from choosing it too.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const std::vector<uint16_t> ports = [] {
    const auto [low, high] = ephemeral_range();
    std::vector<uint16_t> out;
    for (unsigned p = 10000; p <= 65535; ++p)
      if (p < low || p > high) out.push_back(static_cast<uint16_t>(p));
    return out;
  }();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tovek-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static std::mt19937 pick{std::random_device{}()};
  const std::size_t start = ports.empty() ? 0 : pick() % ports.size();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const uint16_t port = ports[(start + i) % ports.size()];
    const int fd = open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;  // the lock stays held
    close(fd);
  }
  throw std::runtime_error("no free port");
}

DataDir::DataDir() {
  auto r = jurixadm({"init"});
  if (r.status != 0) throw std::runtime_error("jurixadm init failed: " + r.err);
}

RunResult DataDir::jurixadm(const std::vector<std::string>& args) const {
  return run(JURIXADM_BINARY, args, env());
}

std::string DataDir::console() const { return read_file(path() / "console.log"); }

}  // namespace tovek::test
