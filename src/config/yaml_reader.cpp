#include "config/yaml_reader.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tovek::config::detail {
namespace {

// yaml-cpp resolves an alias to the anchored node itself, so an alias inside its own anchor
// ("a: &x [*x]") is a cycle and a chain of anchors each repeating the previous one grows
// exponentially once copied. The copy is therefore bounded in depth and in size; both bounds are far
// beyond any real configuration.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxValues = 1'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::optional<int64_t> parse_int(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = body;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    // The core schema's hex and octal forms take no sign.
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
    negative = false;
    if (!all_of(digits, base == 16 ? is_hex_digit : is_octal_digit)) return std::nullopt;
  } else if (!all_of(digits, is_digit)) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The core schema's float: [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, the
// infinities and the NaNs. A number out of the range of a double is not taken as one.
std::optional<double> parse_real(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no '+', and reads the same text whatever the process's locale.
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

Value plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  if (auto i = parse_int(s)) return Value::integer(*i);
  if (auto d = parse_real(s)) return Value::real(*d);
  return Value::string(s);
}

Value scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // "?" is a plain scalar; "!" is a quoted or block scalar, which is always a string.
  if (tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float")
    return plain_scalar(node.Scalar());
  return Value::string(node.Scalar());
}

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

class Copier {
 public:
  std::optional<Error> error;

  Value copy(const YAML::Node& node, int depth) {
    if (error) return {};
    if (depth > kMaxDepth) {
      fail(fmt::format("YAML values nested more than {} deep{} (an alias inside its own anchor?).",
                       kMaxDepth, position(node.Mark())));
      return {};
    }
    if (++count_ > kMaxValues) {
      fail(fmt::format("YAML text holds more than {} values once its aliases are expanded.",
                       kMaxValues));
      return {};
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        Value::Sequence items;
        items.reserve(node.size());
        for (const auto& item : node) items.push_back(copy(item, depth + 1));
        return Value::sequence(std::move(items));
      }
      case YAML::NodeType::Map: {
        Value::Mapping entries;
        entries.reserve(node.size());
        for (const auto& kv : node) {
          Value key = copy(kv.first, depth + 1);
          Value value = copy(kv.second, depth + 1);
          entries.emplace_back(std::move(key), std::move(value));
        }
        return Value::mapping(std::move(entries));
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        break;
    }
    return Value::null();
  }

 private:
  void fail(std::string message) {
    if (!error) error = Error(std::move(message));
  }
  size_t count_ = 0;
};

}  // namespace

Expected<std::vector<Value>, Error> parse_yaml_documents(std::string_view text) {
  // yaml-cpp reports every problem by throwing; nothing of it leaves this function.
  try {
    std::vector<YAML::Node> nodes = YAML::LoadAll(std::string(text));
    Copier copier;
    std::vector<Value> documents;
    documents.reserve(nodes.size());
    for (const auto& node : nodes) {
      documents.push_back(copier.copy(node, 0));
      if (copier.error) return make_unexpected(std::move(*copier.error));
    }
    return documents;
  } catch (const YAML::ParserException& e) {
    return make_unexpected(Error(fmt::format("YAML syntax error{}: {}", position(e.mark), e.msg)));
  } catch (const YAML::Exception& e) {
    return make_unexpected(Error(fmt::format("YAML error{}: {}", position(e.mark), e.msg)));
  } catch (const std::bad_alloc&) {
    return make_unexpected(Error("Out of memory reading YAML."));
  } catch (const std::exception& e) {
    return make_unexpected(Error(fmt::format("YAML error: {}", e.what())));
  }
}

}  // namespace tovek::config::detail
