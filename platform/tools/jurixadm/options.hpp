#pragma once
// The words of a verb split into positional arguments and options. An option is written
// `--name VALUE` or `--name=VALUE`; a list option takes every following word up to the next
// option (`--servers A B --domain D`) and may also be repeated (`--short a --short b`). A value
// that itself begins with "--" must be written `--name=VALUE`; a lone "--" ends the options.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jurixadm.hpp"

namespace jurixadm {

struct OptionSpec {
  enum Kind { kFlag, kValue, kList };
  std::string_view name;  // without the leading "--"
  Kind kind;
};

class Options {
 public:
  std::vector<std::string> positional;

  bool has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  // The value of a kValue option, null when it was not given.
  const std::string* value(std::string_view name) const;
  // The values of a kList option in the order given; empty when it was not given.
  const std::vector<std::string>& list(std::string_view name) const;

 private:
  friend tl::expected<Options, VerbError> parse_options(const Args&, std::span<const OptionSpec>,
                                                        std::string_view);
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// `usage` is the verb's usage line; every error names it.
tl::expected<Options, VerbError> parse_options(const Args& args, std::span<const OptionSpec> specs,
                                               std::string_view usage);

// A kValue option that the verb cannot do without.
tl::expected<std::string, VerbError> required(const Options& o, std::string_view name,
                                              std::string_view usage);
// A kList option that the verb cannot do without.
tl::expected<std::vector<std::string>, VerbError> required_list(const Options& o, std::string_view name,
                                                                std::string_view usage);

// True for "--help" or "-h" as the first or second word: the verb then prints its usage.
bool asks_for_help(const Args& args);
// Prints "usage: " and the usage line.
Outcome show_usage(std::string_view usage);

}  // namespace jurixadm
