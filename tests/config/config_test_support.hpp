#pragma once
// Helpers of the configuration tests: a store made from a text with a fixed default tovekFiles,
// and a one-line-per-value dump that shows every kind, so that a wrong kind cannot pass for the
// right value.

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tovek::config::test {

inline constexpr std::string_view kTovekFiles = "/opt/tovek/tovek-files";

// The store of `user_text`; fails the calling test (and answers an empty store) when it does not load.
ConfigStore store_of(std::string_view user_text);

// "int 9443", "str \"0.0.0.0\"", "null", "bool true", "real 1.5", "seq[2]", "map{3}", ...
std::string describe(const Value& v);
// One line per entry of a mapping, nested entries indented by two spaces: "key: <describe>".
std::string dump(const Value& mapping);
// describe() of config_get's value, or "error: " and the error's display text.
std::string describe(const Lookup& lookup);

}  // namespace tovek::config::test
