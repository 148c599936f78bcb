// The process-wide store. CONFIG is loaded once per process, so each test runs its checks in a
// fresh child process (the "threadsafe" death-test style re-runs the test binary for it) against a
// data directory that the parent makes and removes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "japi/japi.hpp"
#include "support/process.hpp"

namespace tovek::config {
namespace {

constexpr const char* kDirVariable = "TOVEK_CONFIG_TEST_DATA";

// Made in the parent only; the child finds the directory through the environment it inherits.
class ProcessConfig : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv(kDirVariable) == nullptr) {
      dir_.emplace();
      setenv(kDirVariable, dir_->path().c_str(), 1);
    }
  }
  void TearDown() override {
    if (dir_) unsetenv(kDirVariable);
  }
  void write_config(const std::string& text) {
    if (dir_) dir_->write("tovek-config.yml", text);
  }

  // In the child: the platform on the parent's directory.
  static void init_platform() {
    setenv("JURIX_DATA", std::getenv(kDirVariable), 1);
    if (auto r = japi::init_jurix(); !r) {
      fprintf(stderr, "JurixInit failed: %s\n", r.error().debug().c_str());
      std::_Exit(2);
    }
  }

 private:
  std::optional<tovek::test::DataDir> dir_;
};

TEST_F(ProcessConfig, ConcurrentFirstUseLoadsOneStoreFromTheDataDirectory) {
  write_config("port: 8443\n");
  EXPECT_EXIT(
      {
        init_platform();
        constexpr int kThreads = 8;
        std::vector<const void*> stores(kThreads);
        std::vector<std::optional<int64_t>> ports(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            stores[i] = &CONFIG();
            ports[i] = get_int("port");
          });
        for (auto& t : threads) t.join();
        bool ok = CONFIG().has_value();
        for (int i = 0; i < kThreads; ++i) ok = ok && stores[i] == &CONFIG() && ports[i] == 8443;
        if (!ok) fprintf(stderr, "%s\n", CONFIG() ? "threads saw different stores" : CONFIG().error().report().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProcessConfig, ConfigStopsTheProcessWithTheLoadError) {
  write_config("a: 1\n---\nb: 2\n");
  EXPECT_DEATH(
      {
        init_platform();
        if (CONFIG() || CONFIG().error().report() != "Expected 1 yaml document, found 2.") std::_Exit(0);
        (void)config();
      },
      "Error parsing tovek-config\\.yml\\. Expected 1 yaml document, found 2\\.");
}

}  // namespace
}  // namespace tovek::config
