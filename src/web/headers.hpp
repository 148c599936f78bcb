#pragma once
// Headers: an ordered list of header fields whose names compare without regard to ASCII case. A
// response holds a handful of fields, so a flat vector beats any map here. Only fields that can be
// written into an answer's head enter the list, so that whatever it holds goes out as it is.
//
// HeaderRun: the fields that the hooks put on every answer alike (the security and the configured
// headers), built once and shared by the answers, whose head writer copies them as one piece
// instead of a dozen fields copied, checked and written one by one on every answer.

#include <cstdint>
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

struct Header {
  std::string name;
  std::string value;
};

// Appends "name: value\r\n", the value without its surrounding spaces and tabs: a field as it
// goes out in an answer's head.
inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

// A run of fields with distinct names, immutable once built, with its lines as the head writer
// writes them.
class HeaderRun {
 public:
  // The fields of `fields`, which hold each name once (Headers::set builds such a list).
  explicit HeaderRun(std::vector<Header> fields);

  // Unique to this run among all runs a process makes: what a run is known by after it is gone
  // (an address may come back for another).
  std::uint64_t id() const { return id_; }
  const std::vector<Header>& fields() const { return fields_; }
  bool contains(std::string_view name) const;
  // append_field_line of every field, in order.
  const std::string& lines() const { return lines_; }
  // False when a field is one the head writer drops or reads itself (the framing fields, Date):
  // then the run cannot go out as its lines.
  bool plain() const { return plain_; }

 private:
  std::uint64_t id_;
  std::vector<Header> fields_;
  std::string lines_;
  bool plain_ = true;
};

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
  void clear() {
    fields_.clear();
    run_ = nullptr;
  }

  bool empty() const { return fields_.empty() && !run_; }
  std::size_t size() const { return fields_.size() + (run_ ? run_->fields().size() : 0); }
  // Every field, in order (a pending run's fields are then copied into the list).
  const std::vector<Header>& fields() const;
  auto begin() const { return fields().begin(); }
  auto end() const { return fields().end(); }

  // A shared run of fields, kept pending behind this list's own fields: the list reads as if they
  // had been added one by one (add), and they are copied in only when the list changes otherwise
  // or is walked field by field. Adding a run while one is pending, or a run that shares a name
  // with a field of the list, adds its fields at once. The run must outlive the list: runs belong
  // to the application's hooks, which outlive every answer. The list holds no shared owner of it
  // on purpose: every answer of every worker takes the same run, and counting owners on one
  // control block from several cores moves its cache line between them on each answer.
  void append_run(const HeaderRun* run);
  // The pending run, or none.
  const HeaderRun* run() const { return run_; }
  // The fields besides the pending run's (all of them when none is pending).
  std::span<const Header> own_fields() const { return fields_; }
  // The pending run's fields become `run`'s: for a hook that knows what its edits make of the
  // pending run when they touch no other field. Without a pending run, as append_run.
  void replace_run(const HeaderRun* run);

 private:
  static constexpr std::size_t kTypical = 16;
  void append(std::string_view name, std::string value);
  // Copies the pending run's fields into the list.
  void settle() const;
  bool clashes(const HeaderRun& run) const;
  // A pending run follows every field of fields_ and shares no name with them.
  mutable std::vector<Header> fields_;
  mutable const HeaderRun* run_ = nullptr;
};

// True when `name` is a valid field name (an RFC 9110 token) and `value` holds no CR, LF, NUL or
// other control character but horizontal tab. Header values built from input must pass this.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace tovek::web
