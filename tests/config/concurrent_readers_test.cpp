// The store is read by every thread without a lock, so it must hold nothing that a read changes.
// Run under the sanitizers (and TSan, when built with it) this catches a store that still reads
// through parser nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace tovek::config {
namespace {

using test::describe;
using test::store_of;

TEST(ConcurrentReaders, ManyThreadsReadTheSameStore) {
  const ConfigStore store = store_of(
      "port: 8443\ncache: {oidc: {size: 500}}\nsession: 5\nusers: {alice: {server: s1}}\n"
      "allow_hosts: [a.example, b.example]\n");
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"port", "int 8443"},
      {"httpPort", "int 9080"},
      {"cache:oidc:size", "int 500"},
      {"cache:oidc:lifespan", "int 600"},
      {"cache:ini:size", "int 20"},
      {"session:secure", "error: Path traversal error: session:secure"},
      {"users:alice:server", "str \"s1\""},
      // Missing in the user's section, so the default's null users breaks the path.
      {"users:bob", "error: Path traversal error: users:bob"},
      {"allow_hosts", "seq[2]"},
      {"httpHeaders:x-frame-options", "str \"DENY\""},
      {"no:such:key", "error: No config entry found for: no"},
  };

  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        const auto& [path, expected] = reads[static_cast<size_t>(round + t) % reads.size()];
        if (describe(config_get(store, path)) != expected) ++wrong;
        if (get_int(store, "cache:oidc:size") != 500) ++wrong;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tovek::config
