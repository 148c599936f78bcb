#include "web/headers.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace tovek::web {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

bool Headers::writable(std::string_view name, std::string_view value) {
  return name.size() <= kLongest && value.size() <= kLongest && is_valid_header_name(name) &&
         is_valid_header_value(value);
}

void Headers::append(std::string_view name, std::string value) {
  // Room for an answer's few own fields at once instead of growing, and moving them, three times over.
  if (fields_.capacity() == 0) fields_.reserve(kTypical);
  fields_.push_back({std::string(name), std::move(value)});
}

bool Headers::set(std::string_view name, std::string value) {
  if (!writable(name, value)) return false;
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Header& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    append(name, std::move(value));
    return true;
  }
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Header& f) { return iequals(f.name, name); }),
                fields_.end());
  return true;
}

bool Headers::add(std::string_view name, std::string value) {
  if (!writable(name, value)) return false;
  append(name, std::move(value));
  return true;
}

std::size_t Headers::remove(std::string_view name) {
  auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Header& f) { return iequals(f.name, name); }),
                fields_.end());
  return before - fields_.size();
}

namespace {

// The bytes of an RFC 9110 token, as a table: every answer's dozen or more field names pass here.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  bool ok = true;
  for (unsigned char c : name) ok &= kTokenBytes[c];
  return ok;
}

bool is_valid_header_value(std::string_view value) {
  // Without an early exit the compiler checks many bytes at a time; values are short or valid.
  bool bad = false;
  for (unsigned char c : value) bad |= (c < 0x20 && c != '\t') | (c == 0x7f);
  return !bad;
}

}  // namespace tovek::web
