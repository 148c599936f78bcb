/*
 * Keeps a listener's shared fields as ready-made text and works out, answer by answer, which of
 * them go out. fill and replace both go through add, which rebuilds the joined lines and the
 * lookup bits after a change. A Meeting marks the entries whose names the answer has; meet must
 * see all the answer's own fields first, since lines_size, put_lines, append_fields and dated read
 * those marks.
 */
#include "web/fixed_fields.hpp"

#include <algorithm>
#include <cstring>

#include "log/log.hpp"

namespace tovek::web {

void FixedFields::fill(std::string_view name, std::string value, bool warn) {
  add(name, std::move(value), false, warn);
}

void FixedFields::replace(std::string_view name, std::string value) { add(name, std::move(value), true, false); }

void FixedFields::add(std::string_view name, std::string value, bool replaces, bool warns) {
  if (!Headers::writable(name, value) || is_framing_field(name)) return;
  if (const int i = find(name, field_key(name)); i >= 0) {
    if (!replaces) return;
    entries_[i].value = std::move(value);
    entries_[i].replaces = true;
  } else {
    Entry& e = entries_.emplace_back();
    e.name = std::string(name);
    e.value = std::move(value);
    e.replaces = replaces;
    e.warns = warns;
  }
  // Everything derived is rebuilt: a new value can shift the later offsets, and a grown vector may
  // move the strings that the views point at.
  lines_.clear();
  keys_.clear();
  sizes_ = key_bits_ = 0;
  date_ = -1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    e.value_view = e.value;
    keys_.push_back(field_key(e.name));
    key_bits_ |= std::uint64_t{1} << (keys_.back() & 63);
    e.at = lines_.size();
    append_field_line(lines_, e.name, e.value);
    e.size = lines_.size() - e.at;
    sizes_ |= std::uint64_t{1} << std::min<std::size_t>(e.name.size(), 63);
    if (iequals(e.name, "Date")) date_ = static_cast<int>(i);
  }
}

int FixedFields::find(std::string_view name, std::uint32_t key) const {
  // Both bits must be set for the scan to run: with Date (4 bytes) as the only entry, a 6-byte
  // name fails at bit 6. Set bits prove no match, so key and name are still compared.
  if (!((sizes_ >> std::min<std::size_t>(name.size(), 63)) & (key_bits_ >> (key & 63)) & 1)) return -1;
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key && iequals(entries_[i].name, name)) return static_cast<int>(i);
  return -1;
}

FixedFields::Meeting::Meeting(const FixedFields& fixed, bool switching) : fixed_(fixed) {
  // Zeroed flags, made only past 64 entries: 70 entries need 6.
  if (fixed.entries_.size() > 64) large_.reset(new bool[fixed.entries_.size() - 64]());
  if (switching)
    for (std::size_t i = 0; i < fixed.entries_.size(); ++i)
      if (is_framing_field(fixed.entries_[i].name, true)) hold(i);
}

void FixedFields::Meeting::hold(std::size_t i) {
  if (i < 64)
    small_ |= std::uint64_t{1} << i;
  else
    large_[i - 64] = true;
}

const std::string_view* FixedFields::Meeting::meet(const Header& own, std::uint32_t key) {
  const int found = fixed_.find(own.name, key);
  if (found < 0) return &own.value;
  const auto i = static_cast<std::size_t>(found);
  const Entry& e = fixed_.entries_[i];
  // A later field of the same name finds the mark set, so a replaced name goes out once and the
  // warning is logged once per Meeting.
  if (held(i)) return e.replaces ? nullptr : &own.value;
  hold(i);
  if (e.warns) TLOG_WARN("web", "Security header {} already present; keeping the response's value.", e.name);
  return e.replaces ? &e.value_view : &own.value;
}

std::size_t FixedFields::Meeting::lines_size() const {
  std::size_t n = fixed_.lines_.size();
  if (small_ == 0 && !large_) return n;
  for (std::size_t i = 0; i < fixed_.entries_.size(); ++i)
    if (held(i)) n -= fixed_.entries_[i].size;
  return n;
}

char* FixedFields::Meeting::put_lines(char* p) const {
  const char* lines = fixed_.lines_.data();
  // The common answer holds none of the entries' names: their lines go as one piece.
  if (small_ == 0 && !large_) {
    std::memcpy(p, lines, fixed_.lines_.size());
    return p + fixed_.lines_.size();
  }
  std::size_t from = 0, to = 0;  // the lines not yet written of a run of entries that go out
  for (std::size_t i = 0; i < fixed_.entries_.size(); ++i) {
    const Entry& e = fixed_.entries_[i];
    // With lines of 10, 20 and 30 bytes and the second held, this copies the first 10 and sets
    // from to 30; the copy after the loop writes the last 30.
    if (held(i)) {
      std::memcpy(p, lines + from, to - from);
      p += to - from;
      from = e.at + e.size;
    }
    to = e.at + e.size;
  }
  std::memcpy(p, lines + from, to - from);
  return p + (to - from);
}

void FixedFields::Meeting::append_fields(std::vector<Header>& out) const {
  for (std::size_t i = 0; i < fixed_.entries_.size(); ++i)
    if (!held(i)) out.push_back({fixed_.entries_[i].name, fixed_.entries_[i].value});
}

bool FixedFields::Meeting::dated() const { return fixed_.date_ >= 0 && !held(static_cast<std::size_t>(fixed_.date_)); }

// The result views the texts of own and of the entries, so both must outlive it unchanged.
std::vector<Header> FixedFields::applied(const Headers& own) const {
  std::vector<Header> out;
  out.reserve(own.size() + entries_.size());
  Meeting meeting(*this);
  for (std::size_t i = 0; i < own.size(); ++i)
    if (const std::string_view* value = meeting.meet(own.fields()[i], own.keys()[i]))
      out.push_back({own.fields()[i].name, *value});
  meeting.append_fields(out);
  return out;
}

}  // namespace tovek::web
