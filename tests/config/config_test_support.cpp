/*
 * Builds stores for the configuration tests and renders their values as short text that can be
 * compared with literals. A text goes through store_of into a ConfigStore, and a config_get result
 * goes through describe, which labels each value with its kind. dump walks a whole mapping
 * recursively and uses the same labels.
 */
#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tovek::config::test {

ConfigStore store_of(std::string_view user_text) {
  auto store = load_config(user_text, kTovekFiles);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().report());
  // EXPECT_TRUE records the failure but does not return, so the failed result must not be
  // dereferenced below.
  if (!store) return ConfigStore(Value::mapping({}), Value::mapping({}));
  return std::move(*store);
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return *v.as_bool() ? "bool true" : "bool false";
    case Value::Kind::Int:
      return fmt::format("int {}", *v.as_int());
    case Value::Kind::Real:
      return fmt::format("real {}", *v.as_real());
    case Value::Kind::String:
      return fmt::format("str \"{}\"", *v.as_string());
    case Value::Kind::Sequence:
      return fmt::format("seq[{}]", v.as_sequence()->size());
    case Value::Kind::Mapping:
      return fmt::format("map{{{}}}", v.as_mapping()->size());
  }
  return "?";
}

namespace {
void dump_into(const Value& mapping, int indent, std::string& out) {
  for (const auto& [key, value] : *mapping.as_mapping()) {
    out += std::string(static_cast<size_t>(indent), ' ');
    // A non-string key is bracketed: integer 1 prints as <int 1>, distinct from the string key 1.
    out += key.as_string() ? *key.as_string() : "<" + describe(key) + ">";
    out += ": " + describe(value) + "\n";
    if (value.is_mapping()) dump_into(value, indent + 2, out);
  }
}
}  // namespace

std::string dump(const Value& mapping) {
  std::string out;
  if (mapping.is_mapping()) dump_into(mapping, 0, out);
  return out;
}

std::string describe(const Lookup& lookup) {
  if (!lookup) return "error: " + lookup.error().display();
  return describe(**lookup);
}

}  // namespace tovek::config::test
