#include "web/headers.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "util/text.hpp"

namespace tovek::web {

namespace {
std::atomic<std::uint64_t> last_run_id{0};
}  // namespace

HeaderRun::HeaderRun(std::vector<Header> fields)
    : id_(last_run_id.fetch_add(1, std::memory_order_relaxed) + 1), fields_(std::move(fields)) {
  for (const Header& f : fields_) {
    append_field_line(lines_, f.name, f.value);
    for (std::string_view own : {"Date", "Connection", "Content-Length", "Transfer-Encoding"})
      if (iequals(f.name, own)) plain_ = false;
  }
}

bool HeaderRun::contains(std::string_view name) const {
  for (const Header& f : fields_)
    if (iequals(f.name, name)) return true;
  return false;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  if (run_)
    for (const auto& f : run_->fields())
      if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  if (run_)
    for (const auto& f : run_->fields())
      if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

const std::vector<Header>& Headers::fields() const {
  settle();
  return fields_;
}

void Headers::settle() const {
  if (!run_) return;
  // The run's fields were checked when their list was built.
  if (fields_.capacity() == 0) fields_.reserve(kTypical);
  fields_.insert(fields_.end(), run_->fields().begin(), run_->fields().end());
  run_ = nullptr;
}

bool Headers::clashes(const HeaderRun& run) const {
  for (const auto& f : fields_)
    if (run.contains(f.name)) return true;
  return false;
}

void Headers::append_run(const HeaderRun* run) {
  if (!run) return;
  settle();
  run_ = run;
  if (clashes(*run)) settle();
}

void Headers::replace_run(const HeaderRun* run) {
  run_ = nullptr;
  append_run(run);
}

namespace {

bool writable(std::string_view name, std::string_view value) {
  return name.size() <= Headers::kLongest && value.size() <= Headers::kLongest && is_valid_header_name(name) &&
         is_valid_header_value(value);
}

}  // namespace

void Headers::append(std::string_view name, std::string value) {
  // An answer gathers a dozen fields or more (the route's, the security and the configured ones):
  // room for them at once instead of growing, and moving every field, four times over.
  if (fields_.capacity() == 0) fields_.reserve(kTypical);
  fields_.push_back({std::string(name), std::move(value)});
}

bool Headers::set(std::string_view name, std::string value) {
  if (!writable(name, value)) return false;
  settle();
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
  settle();
  append(name, std::move(value));
  return true;
}

std::size_t Headers::remove(std::string_view name) {
  // A run that lacks the name stays pending: removing a field leaves it behind the rest.
  if (run_ && run_->contains(name)) settle();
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
