/*
 * Reads and writes the fixed byte layout of an originator ID and edits a note's item list in
 * memory. The sequence sits at bytes 16 to 19 and its time at 20 to 27, put together byte by byte,
 * so the stored form does not depend on the machine's byte order. Lookup, removal and replacement
 * all match through same_name, so they agree on which items bear a name.
 */
#include "store/note.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace jurix::store {

namespace {
// Bytes 02 01 with n = 2 give 0x0102. The cast comes before the shift because a promoted int
// cannot be shifted by 32 or more; n is at most 8.
uint64_t load_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
void store_le(uint8_t* p, int n, uint64_t v) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}
}  // namespace

// A shorter input is padded with zeros, so no bytes of the old UNID remain; a longer one is cut at
// 16.
void Oid::set_unid(std::string_view b) {
  std::memset(raw.bytes, 0, 16);
  std::memcpy(raw.bytes, b.data(), std::min<size_t>(16, b.size()));
}
uint32_t Oid::sequence() const { return static_cast<uint32_t>(load_le(raw.bytes + 16, 4)); }
void Oid::set_sequence(uint32_t s) { store_le(raw.bytes + 16, 4, s); }
int64_t Oid::sequence_time() const { return static_cast<int64_t>(load_le(raw.bytes + 20, 8)); }
void Oid::set_sequence_time(int64_t t) { store_le(raw.bytes + 20, 8, static_cast<uint64_t>(t)); }

bool Oid::unid_is_zero() const {
  return std::all_of(raw.bytes, raw.bytes + 16, [](uint8_t b) { return b == 0; });
}

Oid Oid::from_bytes(std::string_view b) {
  Oid o;
  std::memcpy(o.raw.bytes, b.data(), std::min(b.size(), sizeof o.raw.bytes));
  return o;
}

Oid Oid::fresh(int64_t now) {
  Oid o;
  // RAND_bytes only fails when the system has no entropy source; a UNID from the clock and a
  // counter is still unique within the process then.
  if (RAND_bytes(o.raw.bytes, 16) != 1) {
    static std::atomic<uint64_t> counter{0};
    store_le(o.raw.bytes, 8, static_cast<uint64_t>(now));
    store_le(o.raw.bytes + 8, 8, ++counter ^ 0x9e3779b97f4a7c15ull);
  }
  o.set_sequence(0);
  o.set_sequence_time(now);
  return o;
}

std::string unid_hex(std::string_view unid) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : unid) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The pointer leads into items, so adding or removing items can invalidate it.
Item* Note::find(std::string_view name) {
  for (auto& i : items)
    if (same_name(i.name, name)) return &i;
  return nullptr;
}

const Item* Note::find(std::string_view name) const {
  for (const auto& i : items)
    if (same_name(i.name, name)) return &i;
  return nullptr;
}

size_t Note::remove(std::string_view name) {
  size_t before = items.size();
  items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& i) { return same_name(i.name, name); }),
              items.end());
  return before - items.size();
}

void Note::replace(Item item) {
  auto first = std::find_if(items.begin(), items.end(), [&](const Item& i) { return same_name(i.name, item.name); });
  if (first == items.end()) {
    items.push_back(std::move(item));
    return;
  }
  size_t pos = static_cast<size_t>(first - items.begin());
  // Copied before the move, which may empty item.name; the later duplicates are still matched
  // against it. The search starts at pos + 1 to spare the new item, which bears the same name.
  std::string name = item.name;
  items[pos] = std::move(item);
  items.erase(std::remove_if(items.begin() + static_cast<std::ptrdiff_t>(pos) + 1, items.end(),
                             [&](const Item& i) { return same_name(i.name, name); }),
              items.end());
}

bool Note::has_locked_items() const {
  return std::any_of(items.begin(), items.end(), [](const Item& i) { return i.locked; });
}

// Only the first item named Form counts; if it yields no text values, the note has no form.
std::optional<std::string> Note::form() const {
  const Item* f = find("Form");
  if (!f) return std::nullopt;
  auto v = text_values(*f);
  if (!v || v->empty()) return std::nullopt;
  return (*v)[0];
}

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace jurix::store
