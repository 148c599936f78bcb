#pragma once
// Headers: an ordered list of header fields whose names compare without regard to ASCII case. A
// response holds a handful of fields, so a flat list beats any map here. Only fields that can be
// written into an answer's head enter the list, so that whatever it holds goes out as it is. An
// answer's list holds its own fields only: those every answer of a listener gets are written with
// them (web/fixed_fields.hpp).
//
// A name or value written in the program as a literal is checked when the program is compiled
// (FieldName, FieldValue) and the list refers to it where it is; the list copies only what is
// made at run time, into one block of its own with the fields, so that an answer's fields cost
// it one allocation, however long their names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tovek::web {

// Header names (and other protocol tokens) compare without regard to ASCII case.
using text::iequals;

namespace detail {
// The bytes of an RFC 9110 token, as a table: every answer's dozen or more field names pass here.
inline constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
// Named in the error of a literal that is no field name or value: it is no constant expression.
void literal_is_no_field_name();
void literal_is_no_field_value();
}  // namespace detail

// True when `name` is a valid field name (an RFC 9110 token) and `value` holds no CR, LF, NUL or
// other control character but horizontal tab. Header values built from input must pass this.
constexpr bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  bool ok = true;
  for (unsigned char c : name) ok &= detail::kTokenBytes[c];
  return ok;
}
constexpr bool is_valid_header_value(std::string_view value) {
  // Without an early exit the compiler checks many bytes at a time; values are short or valid.
  bool bad = false;
  for (unsigned char c : value) bad |= (c < 0x20 && c != '\t') | (c == 0x7f);
  return !bad;
}

// The longest name or value a field may have.
inline constexpr std::size_t kLongestField = 65533;

// A number for a field's name that is the same for every spelling of it (the name folded to
// lower case, hashed): two names whose keys differ are different names, and names are compared
// only where their keys agree. Made when the program is compiled for a literal name.
constexpr std::uint32_t field_key(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(text::ascii_lower(c));
    h *= 16777619u;
  }
  return h;
}

// A field's name as a list takes it. A literal is checked when the program is compiled (one that
// is no token, or longer than kLongestField, does not compile) and is referred to, not copied; a
// name made at run time is checked, and copied, by the list it is to enter.
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&literal)[N])  // NOLINT: a literal is a name
      : text_(literal, N - 1), key_(field_key(text_)), literal_(true) {
    if (!is_valid_header_name(text_) || text_.size() > kLongestField) detail::literal_is_no_field_name();
  }
  FieldName(std::string_view text) : text_(text) {}  // NOLINT
  FieldName(const std::string& text) : text_(text) {}  // NOLINT

  std::string_view text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT
  bool literal() const { return literal_; }
  // field_key of a literal; of another name only once a list has checked it.
  std::uint32_t key() const { return literal_ ? key_ : field_key(text_); }

 private:
  std::string_view text_;
  std::uint32_t key_ = 0;
  bool literal_ = false;
};

// A field's value as a list takes it: a literal checked when the program is compiled and referred
// to, or a value made at run time, checked and copied, as for FieldName.
class FieldValue {
 public:
  template <std::size_t N>
  consteval FieldValue(const char (&literal)[N]) : text_(literal, N - 1), literal_(true) {  // NOLINT
    if (!is_valid_header_value(text_) || text_.size() > kLongestField) detail::literal_is_no_field_value();
  }
  FieldValue(std::string_view text) : text_(text) {}  // NOLINT
  FieldValue(const std::string& text) : text_(text) {}  // NOLINT

  std::string_view text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT
  bool literal() const { return literal_; }

 private:
  std::string_view text_;
  bool literal_ = false;
};

// One field of a list: views of its name and value, which live while the list does and is not
// changed.
struct Header {
  std::string_view name;
  std::string_view value;
};

// The bytes of the line "name: value\r\n" that put_trimmed_field_line writes.
constexpr std::size_t field_line_room(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}
// The value as a field line carries it: without its surrounding spaces and tabs.
constexpr std::string_view trimmed_value(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Nearly every value has none: two bytes tell.
  if (value.empty() || (!blank(value.front()) && !blank(value.back()))) return value;
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}
// Writes "name: value\r\n" at `p`, for a value trimmed already (trimmed_value), and answers where
// it ends: a field as it goes out in an answer's head, exactly field_line_room bytes.
inline char* put_trimmed_field_line(char* p, std::string_view name, std::string_view value) {
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p++ = '\n';
  return p;
}
// Appends the line of a field as it goes out, its value trimmed.
inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  const std::string_view trimmed = trimmed_value(value);
  const std::size_t at = out.size();
  out.resize(at + field_line_room(name, trimmed));
  put_trimmed_field_line(out.data() + at, name, trimmed);
}

// The fields that the head writer writes itself and takes from no list, neither an answer's own
// nor the listener's fixed fields: the framing ones, Connection, Content-Length and
// Transfer-Encoding, which it writes from the body and the connection; and on a 101 (`switching`)
// also the WebSocket handshake's own, Upgrade and Sec-WebSocket-Accept, which it writes from the
// request that the 101 accepts.
constexpr bool is_framing_field(std::string_view name, bool switching = false) {
  return iequals(name, "Connection") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         (switching && (iequals(name, "Upgrade") || iequals(name, "Sec-WebSocket-Accept")));
}
// The same for a name whose field_key is `key`, most names told apart by the key alone.
constexpr bool is_framing_field(std::string_view name, std::uint32_t key, bool switching) {
  constexpr std::uint32_t kConnection = field_key("connection"), kLength = field_key("content-length"),
                          kTransfer = field_key("transfer-encoding"), kUpgrade = field_key("upgrade"),
                          kAccept = field_key("sec-websocket-accept");
  const bool maybe = key == kConnection || key == kLength || key == kTransfer ||
                     (switching && (key == kUpgrade || key == kAccept));
  return maybe && is_framing_field(name, switching);
}

class Headers {
 public:
  Headers() = default;
  Headers(const Headers& other);
  Headers(Headers&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        text_used_(std::exchange(other.text_used_, 0)),
        text_capacity_(std::exchange(other.text_capacity_, 0)) {}
  Headers& operator=(const Headers& other);
  Headers& operator=(Headers&& other) noexcept;
  ~Headers() { release(block_); }

  // The first value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;

  // The longest name or value a field may have.
  static constexpr std::size_t kLongest = kLongestField;

  // Replaces every field of `name` by one field with `value` (appended when there was none; kept
  // at the place of the first one otherwise, with its name as it was spelt). False, and the list
  // as it was, for a field that cannot be written: a name that is no token, a value with a
  // control character but tab, or either longer than kLongest.
  bool set(FieldName name, FieldValue value);
  // Appends a field (for fields that may repeat, such as Set-Cookie, and for a name the list
  // cannot hold yet); false, and nothing appended, for a field that cannot be written, as for set.
  bool add(FieldName name, FieldValue value) {
    if (!accepts(name, value)) return false;
    append(name, name.key(), value);
    return true;
  }
  // Removes every field of `name`; answers how many were removed.
  std::size_t remove(std::string_view name);
  void clear() { size_ = text_used_ = 0; }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Every field, in order.
  std::span<const Header> fields() const { return {fields_begin(), size_}; }
  const Header* begin() const { return fields_begin(); }
  const Header* end() const { return fields_begin() + size_; }
  // The field_key of each field's name, in the order of fields().
  std::span<const std::uint32_t> keys() const { return {keys_begin(), size_}; }

  // Whether a field can be written into a head: a name that is a token, a value with no control
  // character but tab, neither longer than kLongest.
  static bool writable(std::string_view name, std::string_view value);

 private:
  // The block: capacity_ fields, their keys, then text_capacity_ bytes of the names and values
  // that are no literals.
  static constexpr std::uint32_t kTypical = 8;
  static constexpr std::size_t kTypicalText = 256;
  Header* fields_begin() const { return static_cast<Header*>(block_); }
  std::uint32_t* keys_begin() const { return reinterpret_cast<std::uint32_t*>(fields_begin() + capacity_); }
  char* text_begin() const { return reinterpret_cast<char*>(keys_begin() + capacity_); }
  // Room for `fields` fields more and `text` bytes more. A block let go is answered, to be freed
  // once what is copied from it (a field of this very list) is in place.
  void* make_room(std::uint32_t fields, std::size_t text) {
    if (size_ + fields <= capacity_ && text_used_ + text <= text_capacity_) return nullptr;
    return grow(fields, text);
  }
  void* grow(std::uint32_t fields, std::size_t text);
  // Takes a new block with the fields of `from` (this list, or another), the texts it holds
  // itself copied; answers the block it had.
  void* copy_of(const Headers& from, std::uint32_t capacity, std::size_t text_capacity);
  // `text` as the list holds it: a literal where it is, else copied into the block, which has room.
  std::string_view keep(std::string_view text, bool literal) {
    if (literal) return text;
    if (text.empty()) return "";
    char* at = text_begin() + text_used_;
    std::memcpy(at, text.data(), text.size());
    text_used_ += text.size();
    return {at, text.size()};
  }
  // Whether the field of `name`, `value` can be written; a literal passed the check when compiled.
  static bool accepts(const FieldName& name, const FieldValue& value) {
    return (name.literal() || (name.text().size() <= kLongest && is_valid_header_name(name.text()))) &&
           (value.literal() || (value.text().size() <= kLongest && is_valid_header_value(value.text())));
  }
  void append(const FieldName& name, std::uint32_t key, const FieldValue& value);

  // Most lists that end were moved from, and hold no block.
  static void release(void* block) {
    if (block) ::operator delete(block);
  }

  void* block_ = nullptr;
  std::uint32_t size_ = 0, capacity_ = 0;
  std::size_t text_used_ = 0, text_capacity_ = 0;
};

}  // namespace tovek::web
