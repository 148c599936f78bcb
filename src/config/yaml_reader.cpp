#include "config/yaml_reader.hpp"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tovek::config::detail {
namespace {

// A chain of anchors each repeating the one before grows exponentially once copied, and aliases
// can nest values deeper than the text shows. The copy is therefore bounded in depth and in size;
// both bounds are far beyond any real configuration.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxValues = 1'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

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
    if (!all_of(digits, base == 16 ? text::is_hex_digit : is_octal_digit)) return std::nullopt;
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

Value scalar(const std::string& tag, const std::string& text) {
  // "?" is a plain scalar; "!" is a quoted or block scalar, which is always a string.
  if (tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float")
    return plain_scalar(text);
  return Value::string(text);
}

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

// Builds Values straight from the parser's events, so that no yaml-cpp node is ever made. An
// anchored value is kept once it is complete and each alias gets a copy of it; an alias of an
// anchor that is still open (the anchor's own value) is a cycle and an error.
class ValueBuilder : public YAML::EventHandler {
 public:
  std::vector<Value> documents;
  std::optional<Error> error;
  YAML::Mark document_start;

  void OnDocumentStart(const YAML::Mark& mark) override {
    document_start = mark;
    stack_.clear();
    root_.reset();
    anchors_.clear();
  }
  void OnDocumentEnd() override {
    if (error) return;
    documents.push_back(root_ ? std::move(root_->value) : Value::null());
  }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (count(mark, 1)) complete(mark, anchor, Built{Value::null(), 1, 1});
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (count(mark, 1)) complete(mark, anchor, Built{scalar(tag, text), 1, 1});
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      fail(fmt::format("YAML alias{} refers to the value that contains it.", position(mark)));
      return;
    }
    if (count(mark, it->second.values)) complete(mark, 0, Built(it->second));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, false);
  }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, true);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapEnd() override { close(); }

 private:
  struct Built {
    Value value;
    size_t values;  // how many values it holds, itself included
    int height;     // 1 for a scalar
  };
  struct Frame {
    YAML::Mark mark;
    YAML::anchor_t anchor;
    bool is_map;
    Value::Sequence items;
    Value::Mapping entries;
    std::optional<Value> key;  // a mapping's key that waits for its value
    size_t values = 1;
    int height = 1;
  };

  void fail(std::string message) {
    if (!error) error = Error(std::move(message));
  }

  // Counts `n` more values against the budget; false once loading has failed.
  bool count(const YAML::Mark& mark, size_t n) {
    if (error) return false;
    total_ += n;
    if (total_ > kMaxValues) {
      fail(fmt::format("YAML text holds more than {} values once its aliases are expanded{}.",
                       kMaxValues, position(mark)));
      return false;
    }
    return true;
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    if (!count(mark, 1)) return;
    if (static_cast<int>(stack_.size()) + 1 > kMaxDepth) {
      fail(fmt::format("YAML values nested more than {} deep{}.", kMaxDepth, position(mark)));
      return;
    }
    stack_.push_back(Frame{mark, anchor, is_map, {}, {}, {}});
  }

  void close() {
    if (error || stack_.empty()) return;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Value value = frame.is_map ? Value::mapping(std::move(frame.entries))
                               : Value::sequence(std::move(frame.items));
    complete(frame.mark, frame.anchor, Built{std::move(value), frame.values, frame.height});
  }

  // A value is whole: remember it under its anchor and hand it to the open container, or make it
  // the document.
  void complete(const YAML::Mark& mark, YAML::anchor_t anchor, Built built) {
    if (error) return;
    if (static_cast<int>(stack_.size()) + built.height > kMaxDepth) {
      fail(fmt::format("YAML values nested more than {} deep{}.", kMaxDepth, position(mark)));
      return;
    }
    if (anchor != YAML::NullAnchor) {
      // The kept copy costs as much as the value itself.
      if (!count(mark, built.values)) return;
      anchors_.insert_or_assign(anchor, built);
    }
    if (stack_.empty()) {
      root_ = std::move(built);
      return;
    }
    Frame& parent = stack_.back();
    parent.values += built.values;
    parent.height = std::max(parent.height, built.height + 1);
    if (!parent.is_map) {
      parent.items.push_back(std::move(built.value));
    } else if (!parent.key) {
      parent.key = std::move(built.value);
    } else {
      parent.entries.emplace_back(std::move(*parent.key), std::move(built.value));
      parent.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::optional<Built> root_;
  std::unordered_map<YAML::anchor_t, Built> anchors_;
  size_t total_ = 0;
};

}  // namespace

Expected<std::vector<Value>, Error> parse_yaml_documents(std::string_view text) {
  // yaml-cpp reports every problem by throwing; nothing of it leaves this function.
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    ValueBuilder builder;
    // YAML::LoadAll is not used: on a token that starts no node (a stray ',' at block level) its
    // parser reports a null document without consuming anything, again and again, so LoadAll
    // never returns and fills memory. A document that starts where the one before it started is
    // that case.
    std::optional<int> previous_start;
    while (parser.HandleNextDocument(builder)) {
      if (builder.error) return make_unexpected(std::move(*builder.error));
      const YAML::Mark start = builder.document_start;
      if (previous_start && start.pos == *previous_start) {
        const size_t at = static_cast<size_t>(start.pos);
        const char c = at < text.size() ? text[at] : ' ';
        return make_unexpected(Error(fmt::format(
            "YAML syntax error{}: {}", position(start),
            c > ' ' && c < 0x7f ? fmt::format("unexpected '{}'", c) : std::string("unexpected text"))));
      }
      previous_start = start.pos;
    }
    return std::move(builder.documents);
  } catch (const YAML::DeepRecursion& e) {
    // Its own message is an unrelated "bad file".
    return make_unexpected(
        Error(fmt::format("YAML values nested more than {} deep{}.", kMaxDepth, position(e.mark))));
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
