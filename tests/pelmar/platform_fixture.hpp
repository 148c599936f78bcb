#pragma once
// The platform of the test process with helpers: jurixadm on its data directory, fault injection,
// and the count of open handles that every test must leave as it found it.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "jurixlib.h"
#include "support/platform_env.hpp"
#include "support/process.hpp"

namespace tovek::test {

inline RunResult adm(const std::vector<std::string>& args) {
  return run(JURIXADM_BINARY, args, {{"JURIX_DATA", platform_data_dir().string()}});
}

inline std::array<uint32_t, JURIX_HANDLE_KINDS> open_handles() {
  std::array<uint32_t, JURIX_HANDLE_KINDS> counts{};
  jurix_debug_open_handles(counts.data());
  return counts;
}

// Makes `operation` answer `status` while it lives.
class Fault {
 public:
  Fault(std::string operation, std::string status) : name_("JurixFault." + std::move(operation)) {
    auto r = adm({"set", name_, status});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~Fault() { adm({"unset", name_}); }

 private:
  std::string name_;
};

// Checks at the end of each test that every handle it opened was released.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_data_dir();
    before_ = open_handles();
  }
  void TearDown() override {
    auto after = open_handles();
    for (int k = 0; k < JURIX_HANDLE_KINDS; ++k)
      EXPECT_EQ(after[k], before_[k]) << "open " << jurix_debug_kind_name(k) << " handles";
  }
  // Runs jurixadm and expects it to succeed.
  static void admin(const std::vector<std::string>& args) {
    auto r = adm(args);
    ASSERT_EQ(r.status, 0) << args.front() << ": " << r.err << r.out;
  }
  // Runs each of `commands` once in the test process: the data directory outlives a suite, so a
  // suite set up again (--gtest_repeat) finds the documents that `key` names already in place.
  static void admin_once(const std::string& key, const std::vector<std::vector<std::string>>& commands) {
    static std::set<std::string> done;
    platform_data_dir();
    if (!done.insert(key).second) return;
    for (const auto& args : commands) admin(args);
  }

 private:
  std::array<uint32_t, JURIX_HANDLE_KINDS> before_{};
};

}  // namespace tovek::test
