/*
 * Converts item values between C++ types and their stored bytes, and from those bytes to display
 * text. The make_ functions encode, check_encoding tests bytes against a type, and text_values is
 * the common way back, giving nothing for a value it cannot read. Integers are put together byte
 * by byte with shifts, so the stored form does not depend on the host's byte order.
 */
#include "store/item.hpp"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

#include "formula/formula.hpp"

namespace jurix::store {

std::string encode_u64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Missing high bytes count as zero and bytes past the eighth are ignored, so callers that need an
// exact value check the length first, as text_values does.
uint64_t decode_u64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(b.size()); ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

// The list "a", "bc" becomes 01 00 00 00 61 02 00 00 00 62 63. An empty list is an empty string,
// while a list of one empty text is four zero bytes, so the two stay distinct.
std::string encode_text_list(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    uint32_t n = static_cast<uint32_t>(v.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += v;
  }
  return out;
}

Result<std::vector<std::string>> decode_text_list(std::string_view b) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return fail(kItemType, "text list value cut short");
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(b[pos + i])) << (8 * i);
    pos += 4;
    // Comparing with the bytes that remain, instead of adding `n` to `pos`, cannot overflow
    // whatever length the data claims.
    if (b.size() - pos < n) return fail(kItemType, "text list value cut short");
    out.emplace_back(b.substr(pos, n));
    pos += n;
  }
  return out;
}

Result<void> check_encoding(uint16_t type, std::string_view bytes) {
  switch (type) {
    case kTypeNumber:
    case kTypeTime:
      if (bytes.size() != 8) return fail(kItemType, fmt::format("a value of type {} has 8 bytes", type));
      return {};
    case kTypeTextList: {
      auto r = decode_text_list(bytes);
      if (!r) return tl::unexpected(r.error());
      return {};
    }
    // Text lands here too: its bytes are accepted without a check that they are valid UTF-8.
    default:
      return {};
  }
}

Item make_text(std::string name, std::string_view utf8, uint16_t flags) {
  // The initialisers are positional, so these make_ functions depend on the order of the fields in
  // Item.
  return Item{std::move(name), kTypeText, flags, std::string(utf8), {}, false};
}

Item make_text_list(std::string name, const std::vector<std::string>& values, uint16_t flags) {
  return Item{std::move(name), kTypeTextList, flags, encode_text_list(values), {}, false};
}

Item make_number(std::string name, double v, uint16_t flags) {
  uint64_t bits;
  // Copying the bits keeps the double exact; a cast would convert it to an integer.
  std::memcpy(&bits, &v, sizeof bits);
  return Item{std::move(name), kTypeNumber, flags, encode_u64(bits), {}, false};
}

Item make_time(std::string name, int64_t micros, uint16_t flags) {
  return Item{std::move(name), kTypeTime, flags, encode_u64(static_cast<uint64_t>(micros)), {}, false};
}

std::string number_text(double v) { return formula::number_text(v); }

std::string time_text(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
  // microseconds, which becomes -1 and 999999, or 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field; the raw count is shown then.
  if (!gmtime_r(&t, &tm)) return fmt::format("{}us", micros);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) out += fmt::format(".{:06}", frac);
  return out + "Z";
}

std::optional<std::vector<std::string>> text_values(const Item& item) {
  if (item.locked) return std::nullopt;
  switch (item.type) {
    case kTypeText:
      return std::vector<std::string>{item.value};
    case kTypeTextList: {
      auto r = decode_text_list(item.value);
      if (!r) return std::nullopt;
      return std::move(*r);
    }
    case kTypeNumber: {
      if (item.value.size() != 8) return std::nullopt;
      uint64_t bits = decode_u64(item.value);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return std::vector<std::string>{number_text(v)};
    }
    case kTypeTime:
      if (item.value.size() != 8) return std::nullopt;
      return std::vector<std::string>{time_text(static_cast<int64_t>(decode_u64(item.value)))};
    default:
      return std::nullopt;
  }
}

// Bytes outside A to Z must match exactly, including those of multibyte characters. Folding never
// changes the length, so unequal sizes settle the answer at once.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace jurix::store
