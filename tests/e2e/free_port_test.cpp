// The ports the whole-process tests give the task and its peers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <set>

#include "support/process.hpp"

namespace tovek::test {
namespace {

TEST(FreePort, NoPortTheKernelHandsOutAndNoneToTwoProcesses) {
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const uint16_t first = free_port();
  // A port from the kernel's range could go to any outgoing connection before the task binds it.
  EXPECT_TRUE(first < low || first > high) << first;

  // Two test processes that make the same random choices from here on still get no port twice
  // while both live. (A process's ports are free again once it ends: the child waits for the
  // parent's word, the end of `done`, before it does.)
  constexpr int kEach = 20;
  int fds[2], done[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[1]);
    std::array<uint16_t, kEach> got{};
    for (auto& p : got) p = free_port();
    const bool sent = write(fds[1], got.data(), sizeof got) == static_cast<ssize_t>(sizeof got);
    char byte;
    while (read(done[0], &byte, 1) > 0) {
    }
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  close(done[0]);
  std::set<uint16_t> all{first};
  for (int i = 0; i < kEach; ++i) {
    const uint16_t port = free_port();
    EXPECT_TRUE(port < low || port > high) << port;
    EXPECT_TRUE(all.insert(port).second) << port;
  }
  close(done[1]);
  std::array<uint16_t, kEach> theirs{};
  EXPECT_EQ(read(fds[0], theirs.data(), sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  close(fds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (uint16_t port : theirs) EXPECT_TRUE(all.insert(port).second) << port;
}

}  // namespace
}  // namespace tovek::test
