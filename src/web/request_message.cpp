/*
 * Keeps a request's head as text copied into an arena, with its fields in a list in the order they
 * came. start and insert do the copying, so the views read later depend on the arena and not on
 * the caller's buffers. Lookups walk the list from the front and yield the first match; listed
 * works out an order of indices and leaves the list as it is.
 */
#include "web/detail/request_message.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace tovek::web {

namespace http = boost::beast::http;

namespace {
boost::beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }

// The value without the blanks (spaces and tabs) around it, as Beast keeps a field's.
std::string_view trim_blanks(std::string_view v) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}
}  // namespace

std::string_view RequestArena::copy(std::string_view text) {
  // A text never spans two blocks: the rest of the current one is left unused, and older blocks
  // stay put, so earlier views remain valid. The first further block holds kFirst << 1 bytes, the
  // next kFirst << 2, or the text's size if larger.
  if (static_cast<std::size_t>(end_ - at_) < text.size()) {
    // Each further block twice the last, so that a large head takes few of them.
    const std::size_t size = std::max(text.size(), kFirst << std::min<std::size_t>(more_.size() + 1, 16));
    more_.push_back(std::make_unique_for_overwrite<char[]>(size));
    at_ = more_.back().get();
    end_ = at_ + size;
  }
  char* out = at_;
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  at_ += text.size();
  return {out, text.size()};
}

void RequestMessage::start(std::string_view method, std::string_view target, unsigned version) {
  method_ = arena_.copy(method);
  target_ = arena_.copy(target);
  version_ = version;
}

void RequestMessage::insert(FieldName name, std::string_view name_string, std::string_view value) {
  const std::string_view n = arena_.copy(name_string);
  fields_.push_back({name, n, arena_.copy(trim_blanks(value))});
}

// A name Beast has no constant for becomes its unknown field, so only the lookup by text tells
// such fields apart.
void RequestMessage::insert(std::string_view name_string, std::string_view value) {
  insert(http::string_to_field(bv(name_string)), name_string, value);
}

bool RequestMessage::same_name(const Field& f, std::string_view name) {
  return f.name_string.size() == name.size() && boost::beast::iequals(bv(f.name_string), bv(name));
}

const RequestMessage::Field* RequestMessage::find(FieldName name) const {
  for (const Field& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

const RequestMessage::Field* RequestMessage::find(std::string_view name) const {
  for (const Field& f : fields_)
    if (same_name(f, name)) return &f;
  return nullptr;
}

// An absent field and one with an empty value look the same here; find or count tells them apart.
std::string_view RequestMessage::operator[](FieldName name) const {
  const Field* f = find(name);
  return f ? f->value : std::string_view{};
}

std::size_t RequestMessage::count(FieldName name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; }));
}

// Without a Connection field, version 10 closes and 11 stays open.
bool RequestMessage::keep_alive() const {
  const Field* connection = find(FieldName::connection);
  if (version_ < 11) return connection && http::token_list{bv(connection->value)}.exists("keep-alive");
  return !connection || !http::token_list{bv(connection->value)}.exists("close");
}

// For Host, Accept, host the sort gives 1, 0, 2; the runs start at fields 1 and 0, so the result
// is 0, 2, 1.
std::vector<std::size_t> RequestMessage::listed() const {
  // The fields of each name together in the order they came, then the names in the order of
  // their first fields.
  std::vector<std::size_t> by_name(fields_.size());
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  const boost::beast::iless less;
  // Must be stable: equal names keep their arrival order, so each run begins with its earliest
  // field.
  std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
    return less(bv(fields_[a].name_string), bv(fields_[b].name_string));
  });
  struct Run {
    std::size_t begin, end;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < by_name.size(); ++i)
    if (i == 0 || less(bv(fields_[by_name[i - 1]].name_string), bv(fields_[by_name[i]].name_string)))
      runs.push_back({i, i + 1});
    else
      runs.back().end = i + 1;
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return by_name[a.begin] < by_name[b.begin]; });
  std::vector<std::size_t> out;
  out.reserve(by_name.size());
  for (const Run& r : runs) out.insert(out.end(), by_name.begin() + r.begin, by_name.begin() + r.end);
  return out;
}

}  // namespace tovek::web
