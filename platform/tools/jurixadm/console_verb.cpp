// `jurixadm console`: prints console.log and follows it, like tail -f, until interrupted. When the
// log is rotated the rest of the old file is printed, then the new file from its start.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "jurixadm.hpp"

namespace jurixadm {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

constexpr std::chrono::milliseconds kPollInterval{200};

// Copies what can be read now; false when reading failed.
bool drain(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR;
    if (!jurix::fileio::write_fully(STDOUT_FILENO, buf, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

Outcome verb_console(const Args& args) {
  if (!args.empty()) return usage_error("usage: jurixadm console");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  const auto path = *dir / std::string(jurix::console::kFileName);

  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int fd = -1;
  ino_t inode = 0;
  while (!g_interrupted) {
    if (fd < 0) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) inode = st.st_ino;
    }
    if (fd >= 0 && !drain(fd)) break;  // standard output went away
    struct stat now {};
    if (fd >= 0 && (::stat(path.c_str(), &now) != 0 || now.st_ino != inode)) {
      drain(fd);  // the rest of the rotated file, then the new one
      ::close(fd);
      fd = -1;
      continue;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace jurixadm
