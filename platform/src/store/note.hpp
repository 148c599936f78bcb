#pragma once
// A note as the store reads and writes it: its header and its items, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jurixlib.h"
#include "store/item.hpp"

namespace jurix::store {

// The originator ID: the UNID (16 bytes), then a 32-bit sequence number and the 8-byte time of
// that sequence, both little-endian. Every update of a note raises the sequence.
struct Oid {
  JOID raw{};

  std::string unid() const { return std::string(reinterpret_cast<const char*>(raw.bytes), 16); }
  void set_unid(std::string_view sixteen);
  uint32_t sequence() const;
  void set_sequence(uint32_t s);
  int64_t sequence_time() const;
  void set_sequence_time(int64_t micros);
  bool unid_is_zero() const;
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(raw.bytes), sizeof raw.bytes); }
  static Oid from_bytes(std::string_view b);

  // A fresh originator ID: a random UNID, sequence 0, the given time.
  static Oid fresh(int64_t now);
};

// The UNID as 32 upper-case hex digits, byte by byte (for dumps and messages).
std::string unid_hex(std::string_view unid);

struct Note {
  uint32_t id = 0;  // 0 until the note is first saved
  Oid oid;
  uint16_t note_class = kClassDocument;
  int64_t created = 0;
  int64_t modified = 0;
  bool deleted = false;  // a stub left by jurix_note_delete (only all_notes answers these)
  std::optional<std::string> profile_name;  // set for profile notes (UTF-8)
  std::optional<std::string> profile_user;
  std::vector<Item> items;

  Item* find(std::string_view name);
  const Item* find(std::string_view name) const;
  // Removes every item of that name; answers how many there were.
  size_t remove(std::string_view name);
  // Replaces every item of the name by one item, kept at the position of the first.
  void replace(Item item);
  void append(Item item) { items.push_back(std::move(item)); }
  bool has_locked_items() const;

  // The first value of the Form item, which the store indexes.
  std::optional<std::string> form() const;
};

// Microseconds since 1970 UTC.
int64_t now_micros();

}  // namespace jurix::store
