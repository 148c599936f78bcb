// The header list refuses, when it is set, a field that no answer's head could carry.
#include "web/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::web {
namespace {

TEST(Headers, AFieldThatCannotBeWrittenIsRefusedWhenSet) {
  struct Case {
    std::string name;
    std::string value;
    bool writable;
  } cases[] = {
      {"x-ok", " \tv  w\t ", true},
      {"x-text", "caf\xc3\xa9", true},  // bytes beyond ASCII are text, not controls
      {std::string(Headers::kLongest, 'n'), "v", true},
      {"x-most", std::string(Headers::kLongest, 'v'), true},
      {std::string(Headers::kLongest + 1, 'n'), "v", false},
      {"x-long", std::string(Headers::kLongest + 1, 'v'), false},
      {"x-split", "a\r\nx-injected: 1", false},
      {"x-nul", std::string("a\0b", 3), false},
      {"x-del", "a\x7f", false},
      {"", "v", false},
      {"x bad", "v", false},
      {"x-a:", "v", false},
  };
  for (const Case& c : cases) {
    const std::string label = c.name.substr(0, 10) + " " + std::to_string(c.name.size()) + "/" +
                              std::to_string(c.value.size());
    EXPECT_EQ(Headers::writable(c.name, c.value), c.writable) << label;
    Headers added;
    EXPECT_EQ(added.add(c.name, c.value), c.writable) << label;
    EXPECT_EQ(added.size(), c.writable ? 1u : 0u) << label;

    // A refused value leaves the fields of that name as they were.
    Headers set;
    set.add(c.name, "first");
    set.add(c.name, "second");
    EXPECT_EQ(set.set(c.name, c.value), c.writable) << label;
    if (c.writable) {
      EXPECT_EQ(set.get_all(c.name), std::vector<std::string_view>{c.value}) << label;
    } else if (set.size() == 2) {
      EXPECT_EQ(set.get_all(c.name), (std::vector<std::string_view>{"first", "second"})) << label;
    }
  }
}

}  // namespace
}  // namespace tovek::web
