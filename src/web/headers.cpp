/*
 * Stores header fields in one heap block: the field views, then their keys, then the bytes of
 * texts made at run time. append and set get space through make_room; when that needs a new block,
 * grow and copy_of move the live texts over and hand back the old block. It is released only after
 * the new name and value are copied, because they may be views into it. Removal closes the gaps
 * between fields but leaves their text bytes unused in the block.
 */
#include "web/headers.hpp"

#include <algorithm>
#include <functional>

#include "util/text.hpp"

namespace tovek::web {

namespace {

// Whether `s` lies in the `size` bytes at `text`: a name or value the list holds itself.
bool inside(std::string_view s, const char* text, std::size_t size) {
  // std::less orders unrelated pointers consistently, which the built-in < does not promise. An
  // empty text counts as outside; keep stores it as a view of a literal, so it needs no copy.
  const std::less<const char*> before;
  return !s.empty() && text && !before(s.data(), text) && before(s.data(), text + size);
}

}  // namespace

Headers::Headers(const Headers& other) {
  if (other.size_ == 0) return;
  std::size_t text = 0;
  for (const Header& f : other) {
    // Only texts still in use are counted, so bytes left by replaced or removed fields take no
    // room in the copy.
    if (inside(f.name, other.text_begin(), other.text_capacity_)) text += f.name.size();
    if (inside(f.value, other.text_begin(), other.text_capacity_)) text += f.value.size();
  }
  copy_of(other, std::max(other.size_, kTypical), std::max(text, kTypicalText));
}

Headers& Headers::operator=(const Headers& other) {
  // The copy is made first, so the list is unchanged if the allocation throws.
  if (this != &other) *this = Headers(other);
  return *this;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    release(block_);
    block_ = std::exchange(other.block_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    text_used_ = std::exchange(other.text_used_, 0);
    text_capacity_ = std::exchange(other.text_capacity_, 0);
  }
  return *this;
}

void* Headers::copy_of(const Headers& from, std::uint32_t capacity, std::size_t text_capacity) {
  // The parts stand in falling order of alignment, so no padding is needed. With a 32-byte Header,
  // 8 fields and 256 text bytes take 8 * 36 + 256 = 544 bytes.
  void* block = ::operator new(capacity * (sizeof(Header) + sizeof(std::uint32_t)) + text_capacity);
  auto* fields = static_cast<Header*>(block);
  auto* keys = reinterpret_cast<std::uint32_t*>(fields + capacity);
  char* text = reinterpret_cast<char*>(keys + capacity);
  const char* from_text = from.text_begin();
  std::size_t used = 0;
  auto copied = [&](std::string_view s) {
    // Literals stay where they are; only texts in the source's block need a new place.
    if (!inside(s, from_text, from.text_capacity_)) return s;
    std::memcpy(text + used, s.data(), s.size());
    used += s.size();
    return std::string_view(text + used - s.size(), s.size());
  };
  const Header* from_fields = from.fields_begin();
  const std::uint32_t* from_keys = from.keys_begin();
  for (std::uint32_t i = 0; i < from.size_; ++i) {
    fields[i] = {copied(from_fields[i].name), copied(from_fields[i].value)};
    keys[i] = from_keys[i];
  }
  // from may be this very list, so its members are overwritten only once everything has been read
  // through them.
  size_ = from.size_;
  capacity_ = capacity;
  text_used_ = used;
  text_capacity_ = text_capacity;
  return std::exchange(block_, block);
}

void* Headers::grow(std::uint32_t fields, std::size_t text) {
  // The texts still in use move to the new block; those of replaced and removed fields stay behind.
  std::size_t live = 0;
  for (const Header& f : *this) {
    if (inside(f.name, text_begin(), text_capacity_)) live += f.name.size();
    if (inside(f.value, text_begin(), text_capacity_)) live += f.value.size();
  }
  // Starting from at least kTypical keeps the doubling from looping on zero. A full list of 8 that
  // takes one more gets 16.
  std::uint32_t capacity = std::max(capacity_, kTypical);
  while (capacity < size_ + fields) capacity *= 2;
  // Half as much again is kept spare: 200 live bytes and 100 new ones ask for 450, so 256 becomes
  // 512. When much of the block is dead text the capacity may stay the same, and the move only
  // compacts it.
  std::size_t text_capacity = std::max(text_capacity_, kTypicalText);
  while (text_capacity < live + text + (live + text) / 2) text_capacity *= 2;
  return copy_of(*this, capacity, text_capacity);
}

bool Headers::writable(std::string_view name, std::string_view value) {
  return name.size() <= kLongest && value.size() <= kLongest && is_valid_header_name(name) &&
         is_valid_header_value(value);
}

// Checks nothing itself: add and set call accepts first.
void Headers::append(const FieldName& name, std::uint32_t key, const FieldValue& value) {
  // What the field is copied from may be a field of this list, in the block that gives way.
  void* old = make_room(1, (name.literal() ? 0 : name.text().size()) + (value.literal() ? 0 : value.text().size()));
  // The address is taken after make_room, which may have changed the block.
  Header& f = fields_begin()[size_];
  f.name = keep(name.text(), name.literal());
  f.value = keep(value.text(), value.literal());
  keys_begin()[size_] = key;
  ++size_;
  release(old);
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Header& f : *this)
    if (iequals(f.name, name)) return f.value;
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& f : *this)
    if (iequals(f.name, name)) out.push_back(f.value);
  return out;
}

bool Headers::set(FieldName name, FieldValue value) {
  if (!accepts(name, value)) return false;
  const std::uint32_t key = name.key();
  const std::uint32_t* keys = keys_begin();
  std::uint32_t first = 0;
  while (first < size_ && !(keys[first] == key && iequals(fields_begin()[first].name, name.text()))) ++first;
  if (first == size_) {
    append(name, key, value);
    return true;
  }
  void* old = make_room(0, value.literal() ? 0 : value.text().size());
  // Fetched anew, as are the keys below, since make_room may have moved both. name may still point
  // into the old block, which is why that is released last.
  Header* fields = fields_begin();
  fields[first].value = keep(value.text(), value.literal());
  keys = keys_begin();
  std::uint32_t kept = first + 1;
  // Later fields of the name are dropped and the rest move up in order: setting A in A, B, A, C
  // leaves A, B, C.
  for (std::uint32_t i = first + 1; i < size_; ++i) {
    if (keys[i] == key && iequals(fields[i].name, name.text())) continue;
    fields[kept] = fields[i];
    keys_begin()[kept] = keys[i];
    ++kept;
  }
  size_ = kept;
  release(old);
  return true;
}

std::size_t Headers::remove(std::string_view name) {
  Header* fields = fields_begin();
  std::uint32_t* keys = keys_begin();
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < size_; ++i) {
    if (iequals(fields[i].name, name)) continue;
    fields[kept] = fields[i];
    keys[kept] = keys[i];
    ++kept;
  }
  // exchange answers the old size: 5 fields of which 3 are kept give 2.
  return std::exchange(size_, kept) - kept;
}

}  // namespace tovek::web
