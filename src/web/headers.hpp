#pragma once
// Headers: an ordered list of header fields whose names compare without regard to ASCII case. A
// response holds a handful of fields, so a flat vector beats any map here. Only fields that can be
// written into an answer's head enter the list, so that whatever it holds goes out as it is. An
// answer's list holds its own fields only: those every answer of a listener gets are written with
// them (web/fixed_fields.hpp).

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tovek::web {

// Header names (and other protocol tokens) compare without regard to ASCII case.
using text::iequals;

struct Header {
  std::string name;
  std::string value;
};

// Writes "name: value\r\n" at `p`, the value without its surrounding spaces and tabs, and answers
// where it ends: a field as it goes out in an answer's head, in at most field_line_room bytes.
constexpr std::size_t field_line_room(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}
inline char* put_field_line(char* p, std::string_view name, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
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

// Appends the line put_field_line writes.
inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + field_line_room(name, value));
  out.resize(static_cast<std::size_t>(put_field_line(out.data() + at, name, value) - out.data()));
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

class Headers {
 public:
  // The first value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;

  // The longest name or value a field may have.
  static constexpr std::size_t kLongest = 65533;

  // Replaces every field of `name` by one field with `value` (appended when there was none; kept
  // at the place of the first one otherwise). False, and the list as it was, for a field that
  // cannot be written: a name that is no token, a value with a control character but tab, or
  // either longer than kLongest.
  bool set(std::string_view name, std::string value);
  // Appends a field (for fields that may repeat, such as Set-Cookie); false, and nothing appended,
  // for a field that cannot be written, as for set.
  bool add(std::string_view name, std::string value);
  // Removes every field of `name`; answers how many were removed.
  std::size_t remove(std::string_view name);
  void clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  // Every field, in order.
  const std::vector<Header>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // Whether a field can be written into a head: a name that is a token, a value with no control
  // character but tab, neither longer than kLongest.
  static bool writable(std::string_view name, std::string_view value);

 private:
  static constexpr std::size_t kTypical = 8;
  void append(std::string_view name, std::string value);
  std::vector<Header> fields_;
};

// True when `name` is a valid field name (an RFC 9110 token) and `value` holds no CR, LF, NUL or
// other control character but horizontal tab. Header values built from input must pass this.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace tovek::web
