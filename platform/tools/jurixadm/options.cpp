/*
 * Sorts a verb's words into positional arguments and named options in one pass from left to right,
 * guided by the OptionSpec list the verb supplies. Each option found gets a slot in a map of value
 * lists, whatever its kind, and the accessors read the slots back by name. The first word that
 * breaks a rule ends the parse with a usage error that quotes the verb's usage line. required()
 * and required_list() are for use after a successful parse, since the parser itself does not know
 * which options a verb must have.
 */
#include "options.hpp"

#include <algorithm>

namespace jurixadm {
namespace {

// The length test leaves out a bare "--", which is the end marker. Words with one dash, such as
// "-h" or "-5", are not options either and count as positional arguments or values.
bool is_option(std::string_view word) { return word.size() > 2 && word.substr(0, 2) == "--"; }

tl::unexpected<VerbError> bad(std::string_view usage, const std::string& why) {
  return usage_error(why + " (usage: " + std::string(usage) + ")");
}

}  // namespace

// A flag that was given yields a pointer to an empty string, so null still means "not given".
const std::string* Options::value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? nullptr : &it->second.front();
}

const std::vector<std::string>& Options::list(std::string_view name) const {
  // Static, because the function returns a reference that must stay valid after the call.
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

tl::expected<Options, VerbError> parse_options(const Args& args, std::span<const OptionSpec> specs,
                                               std::string_view usage) {
  Options o;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (options_ended || !is_option(word)) {
      // Only the first "--" is dropped; a second one is kept as a positional argument.
      if (word == "--" && !options_ended) {
        options_ended = true;
        continue;
      }
      o.positional.push_back(word);
      continue;
    }
    const size_t eq = word.find('=');
    // For "--port=80" eq is 6, so the name is the 4 characters from index 2, "port".
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs.end()) return bad(usage, "unknown option --" + name);
    // Creates the slot on first sight; a repeated option finds its earlier values here.
    auto& slot = o.values_[name];
    switch (spec->kind) {
      case OptionSpec::kFlag:
        if (eq != std::string::npos) return bad(usage, "--" + name + " takes no value");
        // One empty string marks the flag as given; repeating it changes nothing.
        if (slot.empty()) slot.push_back({});
        break;
      case OptionSpec::kValue:
        if (!slot.empty()) return bad(usage, "--" + name + " given twice");
        if (eq != std::string::npos) {
          slot.push_back(word.substr(eq + 1));
        } else if (i + 1 < args.size() && !is_option(args[i + 1])) {
          slot.push_back(args[++i]);
        } else {
          return bad(usage, "--" + name + " needs a value");
        }
        break;
      case OptionSpec::kList: {
        // Values of repeated list options add up, but each occurrence must bring at least one:
        // `--short a --short` fails although the slot already holds "a".
        const size_t before = slot.size();
        if (eq != std::string::npos) slot.push_back(word.substr(eq + 1));
        while (i + 1 < args.size() && !is_option(args[i + 1]) && args[i + 1] != "--") slot.push_back(args[++i]);
        if (slot.size() == before) return bad(usage, "--" + name + " needs at least one value");
        break;
      }
    }
  }
  return o;
}

tl::expected<std::string, VerbError> required(const Options& o, std::string_view name,
                                              std::string_view usage) {
  if (const std::string* v = o.value(name)) return *v;
  return bad(usage, "missing --" + std::string(name));
}

tl::expected<std::vector<std::string>, VerbError> required_list(const Options& o, std::string_view name,
                                                                std::string_view usage) {
  // A parsed list option has at least one value, so an empty list means it was not given.
  if (!o.list(name).empty()) return o.list(name);
  return bad(usage, "missing --" + std::string(name));
}

bool asks_for_help(const Args& args) {
  // Only in the verb's first two words, so that a value (an ACME content, say) can be "-h".
  const size_t n = std::min<size_t>(args.size(), 2);
  return std::any_of(args.begin(), args.begin() + static_cast<long>(n),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

Outcome show_usage(std::string_view usage) {
  out("usage: " + std::string(usage) + "\n");
  return {};
}

}  // namespace jurixadm
