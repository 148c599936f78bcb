#pragma once
// Typed items of a note and their stored encodings.
//
// An item's value is kept as bytes in the encoding of its type:
//   text       the UTF-8 text
//   text list  per value a 32-bit little-endian length and the UTF-8 bytes
//   number     an IEEE double, little-endian
//   time       a signed 64-bit count of microseconds since 1970 UTC, little-endian
//   other      the bytes as given (certificate data and the like, copied unchanged)
// A sealed item is stored encrypted; once read it holds only its ciphertext until the note is
// decrypted, and reads as absent meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/codes.hpp"

namespace jurix::store {

struct Item {
  std::string name;   // UTF-8; compared without regard to ASCII letter case
  uint16_t type = kTypeText;
  uint16_t flags = 0;  // kFlagSealed marks a sealed item
  std::string value;   // the encoded value; meaningful only while readable()
  std::string cipher;  // for a sealed item read from the file: its ciphertext as stored
  bool locked = false;  // sealed and not decrypted: the value is unknown

  bool sealed() const { return (flags & kFlagSealed) != 0; }
  bool readable() const { return !locked; }
};

Item make_text(std::string name, std::string_view utf8, uint16_t flags = 0);
Item make_text_list(std::string name, const std::vector<std::string>& values, uint16_t flags = 0);
Item make_number(std::string name, double v, uint16_t flags = 0);
Item make_time(std::string name, int64_t micros, uint16_t flags = 0);

std::string encode_text_list(const std::vector<std::string>& values);
// Fails on an encoding that does not fit its type (a damaged file).
Result<std::vector<std::string>> decode_text_list(std::string_view bytes);
std::string encode_u64(uint64_t v);
uint64_t decode_u64(std::string_view eight_bytes);

// Checks that a value's bytes fit the item's type; raw values always fit.
Result<void> check_encoding(uint16_t type, std::string_view bytes);

// The values of an item as texts, as formulas and jurix_item_get_text see them: text and text list
// values, numbers and times in their text form. None for a locked or raw item.
std::optional<std::vector<std::string>> text_values(const Item& item);

// A number or time rendered as text ("1", "2.5"; "2026-01-31T10:00:00Z").
std::string number_text(double v);
std::string time_text(int64_t micros);

// Item names compare without regard to ASCII letter case, as formulas name them.
bool same_name(std::string_view a, std::string_view b);

}  // namespace jurix::store
