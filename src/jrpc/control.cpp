#include "jrpc/control.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace tovek::jrpc {

namespace {

using Json = nlohmann::json;

// An iterator over the message text that counts what the JSON reader has taken, so that the
// record's own errors can name a line and column as the reader's syntax errors do.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// Reads the record {"command": string} (or ["string"]) from the reader's events. Only events
// directly inside the top-level value count; everything deeper belongs to ignored members.
class CommandReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  CommandReader(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  bool null() { return value("null"); }
  bool boolean(bool) { return value("boolean"); }
  bool number_integer(number_integer_t) { return value("integer"); }
  bool number_unsigned(number_unsigned_t) { return value("integer"); }
  bool number_float(number_float_t, const string_t&) { return value("floating point"); }
  bool binary(binary_t&) { return value("byte array"); }
  bool string(string_t& s) {
    if (depth_ == 1 && expecting_command()) {
      command_ = std::move(s);
      return after_command();
    }
    return value("string");
  }
  bool start_object(std::size_t) {
    if (!value("map")) return false;
    kinds_.push_back('{');
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!value("sequence")) return false;
    kinds_.push_back('[');
    ++depth_;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1 && k == "command") {
      if (command_) return fail("duplicate field \"command\"");
      command_key_ = true;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    kinds_.pop_back();
    if (depth_ == 0 && !command_) return fail("missing field \"command\"");
    return true;
  }
  bool end_array() {
    --depth_;
    kinds_.pop_back();
    if (depth_ == 0 && elements_ == 0) return fail("invalid length 0, expected struct JrpcTextMessage with 1 element");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's own text, without its "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    // A number too large for a double comes as an out-of-range error without its place; it gets
    // one as the record's own errors do.
    if (!dynamic_cast<const nlohmann::detail::parse_error*>(&e)) return fail(std::string(what));
    error_ = std::string(what);
    return false;
  }

  Expected<JrpcTextMessage, std::string> result() {
    if (error_) return make_unexpected(std::move(*error_));
    return JrpcTextMessage{std::move(*command_)};
  }

 private:
  bool expecting_command() const {
    return kinds_.size() == 1 && ((kinds_[0] == '{' && command_key_) || (kinds_[0] == '[' && elements_ == 0));
  }
  bool after_command() {
    command_key_ = false;
    if (kinds_[0] == '[') ++elements_;
    return true;
  }
  // Any value other than the command's string.
  bool value(std::string_view kind) {
    if (depth_ == 0) return kind == "map" || kind == "sequence" ? true : fail(fmt::format("invalid type: {}, expected struct JrpcTextMessage", kind));
    if (depth_ == 1 && expecting_command()) return fail(fmt::format("invalid type: {}, expected a string", kind));
    if (depth_ == 1 && kinds_[0] == '[' && ++elements_ > 1)
      return fail("invalid length, expected struct JrpcTextMessage with 1 element");
    return true;
  }
  bool fail(std::string what) {
    std::size_t line = 1, column = 0;
    const std::size_t end = std::min(*taken_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {}, column {}", what, line, column);
    return false;
  }

  std::string_view text_;
  const std::size_t* taken_;
  std::size_t depth_ = 0;
  std::string kinds_;  // '{' or '[' for each open container
  bool command_key_ = false;
  std::size_t elements_ = 0;  // elements of a top-level array
  std::optional<std::string> command_;
  std::optional<std::string> error_;
};

}  // namespace

Expected<JrpcTextMessage, std::string> JrpcTextMessage::parse(std::string_view text) {
  std::size_t taken = 0;
  CommandReader reader(text, &taken);
  CountingIterator first(text.data(), &taken), last(text.data() + text.size(), &taken);
  Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true);
  return reader.result();
}

}  // namespace tovek::jrpc
