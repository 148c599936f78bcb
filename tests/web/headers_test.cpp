// The header list refuses, when it is set, a field that no answer's head could carry; a shared run
// of fields pending in a list reads and changes as its fields added one by one would.
#include "web/headers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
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

std::vector<std::pair<std::string, std::string>> listing(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Header& f : h) out.emplace_back(f.name, f.value);
  return out;
}

TEST(Headers, APendingRunActsAsItsFieldsAddedOneByOne) {
  const auto run = std::make_shared<const HeaderRun>(std::vector<Header>{{"X-A", "1"}, {"x-b", " 2\t"}});
  EXPECT_EQ(run->lines(), "X-A: 1\r\nx-b: 2\r\n");
  EXPECT_TRUE(run->plain());
  for (const char* own : {"date", "Connection", "content-length", "Transfer-Encoding"})
    EXPECT_FALSE(HeaderRun(std::vector<Header>{{own, "x"}}).plain()) << own;

  struct Case {
    const char* what;
    std::function<void(Headers&)> step;
    bool pending;  // the run is still pending after the step
  } cases[] = {
      {"nothing", [](Headers&) {}, true},
      {"remove an own field", [](Headers& h) { EXPECT_EQ(h.remove("set-cookie"), 2u); }, true},
      {"remove a run field", [](Headers& h) { EXPECT_EQ(h.remove("x-a"), 1u); }, false},
      {"set a run field", [](Headers& h) { h.set("X-B", "3"); }, false},
      {"set an own field", [](Headers& h) { h.set("content-type", "b"); }, false},
      {"set a new field", [](Headers& h) { h.set("x-c", "c"); }, false},
      {"add", [](Headers& h) { h.add("Set-Cookie", "d"); }, false},
      {"append the run again", [&](Headers& h) { h.append_run(run.get()); }, false},
      {"clear", [](Headers& h) { h.clear(); }, false},
  };
  for (const Case& c : cases) {
    Headers pending, added;
    for (Headers* h : {&pending, &added}) {
      h->add("Set-Cookie", "s");
      h->add("Content-Type", "a");
      h->add("set-cookie", "t");
    }
    pending.append_run(run.get());
    for (const Header& f : run->fields()) added.add(f.name, f.value);
    EXPECT_EQ(pending.size(), added.size()) << c.what;
    EXPECT_EQ(pending.get("X-B"), added.get("X-B")) << c.what;
    EXPECT_EQ(pending.get_all("x-a"), added.get_all("x-a")) << c.what;
    c.step(pending);
    c.step(added);
    EXPECT_EQ(pending.run() != nullptr, c.pending) << c.what;
    EXPECT_EQ(pending.size(), added.size()) << c.what;
    EXPECT_EQ(listing(pending), listing(added)) << c.what;
  }

  // A run that shares a name with a field of the list goes in at once, field by field.
  Headers clash;
  clash.add("x-a", "0");
  clash.append_run(run.get());
  EXPECT_FALSE(clash.run());
  EXPECT_EQ(listing(clash), (std::vector<std::pair<std::string, std::string>>{{"x-a", "0"}, {"X-A", "1"}, {"x-b", " 2\t"}}));
}

}  // namespace
}  // namespace tovek::web
