#pragma once
// The configuration store: the user's tovek-config.yml and the built-in defaults, loaded once and
// never changed. Readers ask for a value by a colon-separated key path ("cache:oidc:size") and
// test its kind themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::config {

// An immutable YAML value with the kinds of the YAML 1.2 core schema: a quoted or block scalar is a
// string; a plain scalar is null ("", "~", null), a boolean (true/false), an integer (signed
// 64-bit; decimal, 0x hex or 0o octal), a real or, failing those, a string ("yes" and "on" are
// strings). An integer too large for 64 bits reads as a real; a real beyond the range of a double
// is a string. The tags !!null, !!bool, !!int and !!float leave a scalar to be read as a plain one;
// !!str and every other tag make it a string. Mapping keys keep their own kinds, so the key 1 is
// not the key "1".
class Value {
 public:
  enum class Kind { Null, Bool, Int, Real, String, Sequence, Mapping };
  using Sequence = std::vector<Value>;
  using Mapping = std::vector<std::pair<Value, Value>>;  // in document order

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value integer(int64_t i) { return Value(i); }
  static Value real(double d) { return Value(d); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value sequence(Sequence s) { return Value(std::move(s)); }
  static Value mapping(Mapping m) { return Value(std::move(m)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_mapping() const { return kind() == Kind::Mapping; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Sequence* as_sequence() const { return std::get_if<Sequence>(&v_); }
  const Mapping* as_mapping() const { return std::get_if<Mapping>(&v_); }

  // In a mapping, the value of the first key that is the string `key` (a duplicate key later in
  // the document is never seen); nullptr when there is none or this is not a mapping.
  const Value* find(std::string_view key) const;

 private:
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  std::variant<std::monostate, bool, int64_t, double, std::string, Sequence, Mapping> v_;
};

struct ConfigError {
  enum class Kind {
    NumberOfYamlDocuments,
    MissingEntry,
    PathTraversalError,
    ValueTypeError,
    Unconfigured,
    CertsNotFound
  };
  Kind kind;
  std::string text;    // the key path or host name of the variants that carry one
  uint64_t count = 0;  // NumberOfYamlDocuments

  std::string display() const;  // "No config entry found for: cache:x" ...
  std::string debug() const;    // MissingEntry("cache:x") ...
  Error boxed() const { return Error(display()); }
};

class ConfigStore {
 public:
  ConfigStore(Value user, Value defaults) : user_(std::move(user)), defaults_(std::move(defaults)) {}
  const Value& user() const { return user_; }
  const Value& defaults() const { return defaults_; }

 private:
  Value user_;      // always a mapping
  Value defaults_;  // always a mapping
};

using Lookup = Expected<const Value*, ConfigError>;

Lookup config_lookup(const Value& mapping, std::string_view path);
// The user's value when the user's file has the path (null and ill-kinded values win), else the
// default's.
Lookup config_get(const ConfigStore& store, std::string_view path);

// The default document's text with `tovek_files` put in as the value of tovekFiles: as a plain
// scalar when it reads back as exactly that text (every ordinary path), else double-quoted, so that
// a directory holding " #", ": " or a quote is neither cut short nor breaks the document.
std::string default_config_text(std::string_view tovek_files);
// The program's directory joined with "tovek-files", as text (bytes that are not UTF-8 become
// U+FFFD).
Expected<std::string, Error> program_tovek_files();

// The store of `user_text` over the built-in defaults, with tovekFiles the program's "tovek-files".
Expected<ConfigStore, Error> load_config(std::string_view user_text);
// The same with the default tovekFiles given, for tests and tools that are not the server.
Expected<ConfigStore, Error> load_config(std::string_view user_text, std::string_view tovek_files);
// The store of the file at `path`: an absent or unreadable-metadata file is the text "---"; any
// other must be a regular file (or a link to one) of at most 4 MiB, whose contents are UTF-8.
Expected<ConfigStore, Error> load_config_file(const std::string& path);
// load_config_file of `name` in the platform data directory.
Expected<ConfigStore, Error> read_config_file(std::string_view name);

// The process-wide store, loaded from "tovek-config.yml" on first use.
const Expected<ConfigStore, Error>& CONFIG();
// The loaded store; stops the process when loading failed.
const ConfigStore& config();
// config_get on the process-wide store.
inline Lookup config_get(std::string_view path) { return config_get(config(), path); }

// Typed readers: the value at `path` when config_get finds one of the kind asked for; nothing when
// the path is missing or broken, or the value is null or of another kind. A reader that needs to
// tell these apart uses config_get.
std::optional<int64_t> get_int(const ConfigStore& store, std::string_view path);
std::optional<bool> get_bool(const ConfigStore& store, std::string_view path);
std::optional<std::string> get_string(const ConfigStore& store, std::string_view path);
// The same on the process-wide store.
std::optional<int64_t> get_int(std::string_view path);
std::optional<bool> get_bool(std::string_view path);
std::optional<std::string> get_string(std::string_view path);

}  // namespace tovek::config
