// The header list refuses, when it is set, a field that no answer's head could carry.
#include "web/headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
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

// The list keeps its fields in one block with the texts it copied, which moves and is compacted as
// it grows, and refers to literals where they are. Against a plain list of strings with the same
// rules, over many changes: names of every case, values long enough to grow the block many times,
// names and values taken from the list itself, refused fields, and copies that go their own way.
TEST(Headers, TheListAnswersAsAPlainListOfStringsThroughEveryChange) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Plain {
    Fields f;
    bool set(const std::string& name, const std::string& value) {
      if (!Headers::writable(name, value)) return false;
      auto named = [&](const auto& x) { return iequals(x.first, name); };
      auto first = std::find_if(f.begin(), f.end(), named);
      if (first == f.end()) {
        f.emplace_back(name, value);
        return true;
      }
      first->second = value;
      f.erase(std::remove_if(first + 1, f.end(), named), f.end());
      return true;
    }
    bool add(const std::string& name, const std::string& value) {
      if (!Headers::writable(name, value)) return false;
      f.emplace_back(name, value);
      return true;
    }
    std::size_t remove(const std::string& name) {
      const std::size_t before = f.size();
      f.erase(std::remove_if(f.begin(), f.end(), [&](const auto& x) { return iequals(x.first, name); }), f.end());
      return before - f.size();
    }
  };
  auto listing = [](const Headers& h) {
    Fields out;
    for (const Header& f : h) out.emplace_back(f.name, f.value);
    EXPECT_EQ(h.keys().size(), h.size());
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h.keys()[i], field_key(h.fields()[i].name));
    return out;
  };
  const std::vector<std::string> names = {"a", "A", "Content-Type", "content-type", "Set-Cookie",
                                          "x-a-name-longer-than-a-short-string", "X-A-NAME-LONGER-THAN-A-SHORT-STRING"};
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Headers h;
  Plain plain;
  std::vector<std::pair<Headers, Plain>> copies;
  for (int step = 0; step < 3000; ++step) {
    // A name and a value: made here, or views of a field of the list itself.
    std::string name = names[pick(names.size())];
    std::string value(pick(4) == 0 ? pick(300) : pick(12), static_cast<char>('a' + step % 26));
    if (pick(20) == 0) value += '\n';  // refused
    const bool from_list = !h.empty() && pick(4) == 0;
    const Header own = from_list ? h.fields()[pick(h.size())] : Header{};
    if (from_list) {
      name = std::string(own.name);
      value = std::string(own.value);
    }
    const FieldName as_name = from_list ? FieldName(own.name) : FieldName(name);
    const FieldValue as_value = from_list ? FieldValue(own.value) : FieldValue(value);
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        ASSERT_EQ(h.set(as_name, as_value), plain.set(name, value)) << step;
        break;
      case 3:
      case 4:
        ASSERT_EQ(h.add(as_name, as_value), plain.add(name, value)) << step;
        break;
      case 5:
        ASSERT_EQ(h.remove(name), plain.remove(name)) << step;
        break;
      case 6:  // literals, referred to where they are
        ASSERT_TRUE(h.set("content-TYPE", "text/plain")) << step;
        plain.set("content-TYPE", "text/plain");
        ASSERT_TRUE(h.add("x-a-name-longer-than-a-short-string", "")) << step;
        plain.add("x-a-name-longer-than-a-short-string", "");
        break;
      default:
        if (copies.size() < 8) {
          copies.emplace_back(h, plain);
        } else {
          auto& [other, other_plain] = copies[pick(copies.size())];
          if (pick(2) == 0) {
            h = other;
          } else {
            Headers moved = std::move(other);
            h = std::move(moved);
            other = h;
          }
          plain = other_plain;
        }
    }
    ASSERT_EQ(listing(h), plain.f) << step;
    std::optional<std::string_view> first;
    for (const auto& [n, v] : plain.f)
      if (!first && iequals(n, name)) first = v;
    ASSERT_EQ(h.get(name), first)        << step;
  }
  for (const auto& [copy, copy_plain] : copies) EXPECT_EQ(listing(copy), copy_plain.f);
}

}  // namespace
}  // namespace tovek::web
