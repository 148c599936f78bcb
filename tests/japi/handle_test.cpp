#include "japi/handle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovek::japi {
namespace {

std::vector<int> released;
void release(int value) noexcept { released.push_back(value); }
using Owned = Handle<int, &release>;

TEST(Handle, GivesEveryHandleBackExactlyOnce) {
  released.clear();
  {
    Owned a(1);
    Owned b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 1);
    Owned c(2);
    c = std::move(b);  // the handle assigned over goes back at once
    EXPECT_EQ(released, std::vector<int>{2});
    EXPECT_EQ(c.get(), 1);

    Owned d(3);
    EXPECT_EQ(d.take(), 3);  // taken: its new owner gives it back, not d
    d.reset();
    Owned e(4);
    e.reset();
    e.reset();
    EXPECT_EQ(released, (std::vector<int>{2, 4}));
  }
  EXPECT_EQ(released, (std::vector<int>{2, 4, 1}));
}

}  // namespace
}  // namespace tovek::japi
