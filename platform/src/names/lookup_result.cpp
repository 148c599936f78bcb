/*
 * Builds the answer of a lookup as one block of bytes and reads it back by pointer. The encoder
 * appends header, names, matches and member text in order and fills in links and sizes once the
 * positions are known. The walk goes from next_name to next_match to text_item, and passing the
 * previous record moves it on. No walk state is kept outside the block and the caller's pointers,
 * so a null result can mean the end of a chain or a pointer that was not accepted.
 */
#include "names/lookup_result.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "names/codes.hpp"

namespace jurix::names {
namespace {

constexpr uint32_t kHeaderMagic = 0x524c4e4a;  // "JNLR"
constexpr uint32_t kNameMagic = 0x454d414e;    // "NAME"
constexpr uint32_t kMatchMagic = 0x4843544d;   // "MTCH"
constexpr uint16_t kAbsent = 0xffff;

constexpr size_t kHeaderSize = 16;
constexpr size_t kNameSize = 16;
constexpr size_t kMatchHeadSize = 16;
constexpr size_t kItemEntrySize = 8;

void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// The record at `offset` of the block when it lies inside it and carries `magic`.
const unsigned char* record(const void* block, uint32_t offset, uint32_t magic, size_t head) {
  // The order of the tests matters: total - offset is unsigned and would wrap if offset were
  // larger than total. The comparison with head ensures that the fixed part of the record fits
  // before its magic is read.
  const unsigned char* b = bytes(block);
  const uint32_t total = get32(b + 4);
  if (offset < kHeaderSize || offset > total || total - offset < head) return nullptr;
  return get32(b + offset) == magic ? b + offset : nullptr;
}

bool is_header(const void* block) { return block && get32(bytes(block)) == kHeaderMagic; }

// The offset of a pointer that the walk handed out earlier, or 0 when it is not in the block.
uint32_t offset_of(const void* block, const void* p) {
  const unsigned char* b = bytes(block);
  const unsigned char* q = bytes(p);
  // Zero can stand for "not in the block" because the header fills the first 16 bytes and no
  // record starts there.
  if (q < b + kHeaderSize || q >= b + get32(b + 4)) return 0;
  return static_cast<uint32_t>(q - b);
}

}  // namespace

// One name with one match whose single item holds a and bc: the name is at 16, the match at 32,
// its item entry at 48 and the text at 56. The entry stores offset 24 (56 - 32), the record size
// is 29 and the total 61.
Result<std::string> encode_lookup(const LookupAnswer& answer) {
  std::string out(kHeaderSize, '\0');
  put32(out, 0, kHeaderMagic);
  put32(out, 8, static_cast<uint32_t>(answer.size()));
  // A link is filled in when its successor is appended. The last one keeps the zero it was created
  // with, which ends the chain.
  size_t link = 12;  // where the offset of the next name goes
  for (const auto& matches : answer) {
    if (matches.size() > std::numeric_limits<uint16_t>::max())
      return fail(kResultTooLarge, "more than 65535 matches for one name");
    const size_t name_at = out.size();
    put32(out, link, static_cast<uint32_t>(name_at));
    out.append(kNameSize, '\0');
    put32(out, name_at, kNameMagic);
    put16(out, name_at + 8, static_cast<uint16_t>(matches.size()));
    link = name_at + 4;
    // Starts at the name's first-match field, then moves to the next-match field of the match just
    // written.
    size_t match_link = name_at + 12;
    for (const MatchItems& m : matches) {
      if (m.items.size() > std::numeric_limits<uint16_t>::max())
        return fail(kResultTooLarge, "too many items");
      const size_t at = out.size();
      put32(out, match_link, static_cast<uint32_t>(at));
      match_link = at + 4;
      // All item entries are reserved before any text, so they stay one array that text_item can
      // index. Fields are written by offset because appending may move the string's storage.
      out.append(kMatchHeadSize + kItemEntrySize * m.items.size(), '\0');
      put32(out, at, kMatchMagic);
      put16(out, at + 12, static_cast<uint16_t>(m.items.size()));
      for (size_t i = 0; i < m.items.size(); ++i) {
        const size_t entry = at + kMatchHeadSize + kItemEntrySize * i;
        const auto& members = m.items[i];
        if (!members) {
          // A missing item differs from one with an empty member list, which stores count 0;
          // text_item answers both with JERR_NAME_NO_MEMBER.
          put16(out, entry, kAbsent);
          continue;
        }
        // The count 0xffff is taken as the mark for a missing item, so 65534 members is the most
        // an item can have.
        if (members->size() >= kAbsent) return fail(kResultTooLarge, "too many members");
        put16(out, entry, static_cast<uint16_t>(members->size()));
        put32(out, entry + 4, static_cast<uint32_t>(out.size() - at));
        for (const std::string& v : *members) {
          out.append(v);
          out.push_back('\0');
        }
      }
      if (out.size() - at > std::numeric_limits<uint32_t>::max())
        return fail(kResultTooLarge, "match record too large");
      // Known only after the members are appended; text_item uses it as the end of its search.
      put32(out, at + 8, static_cast<uint32_t>(out.size() - at));
    }
    if (out.size() > std::numeric_limits<uint32_t>::max() - 1)
      return fail(kResultTooLarge, "lookup result too large");
  }
  put32(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

const void* next_name(const void* block, const void* previous, uint16_t* match_count) {
  // Cleared first, so the count is 0 whenever no name is returned.
  if (match_count) *match_count = 0;
  if (!is_header(block)) return nullptr;
  uint32_t next;
  if (!previous) {
    next = get32(bytes(block) + 12);
  } else {
    const uint32_t at = offset_of(block, previous);
    const unsigned char* prev = at ? record(block, at, kNameMagic, kNameSize) : nullptr;
    if (!prev) return nullptr;
    next = get32(prev + 4);
  }
  if (next == 0) return nullptr;
  const unsigned char* rec = record(block, next, kNameMagic, kNameSize);
  if (rec && match_count) *match_count = get16(rec + 8);
  return rec;
}

const void* next_match(const void* block, const void* name, const void* previous) {
  if (!is_header(block) || !name) return nullptr;
  // The name is checked even when a previous match is given, but the next link is then taken from
  // that match alone.
  const uint32_t name_at = offset_of(block, name);
  const unsigned char* n = name_at ? record(block, name_at, kNameMagic, kNameSize) : nullptr;
  if (!n) return nullptr;
  uint32_t next;
  if (!previous) {
    next = get32(n + 12);
  } else {
    const uint32_t at = offset_of(block, previous);
    const unsigned char* prev = at ? record(block, at, kMatchMagic, kMatchHeadSize) : nullptr;
    if (!prev) return nullptr;
    next = get32(prev + 4);
  }
  if (next == 0) return nullptr;
  return record(block, next, kMatchMagic, kMatchHeadSize);
}

JSTATUS text_item(const void* match, uint16_t item, uint16_t member, char* buf, uint16_t size) {
  if (!match || !buf || size == 0) return JERR_BAD_ARGUMENT;
  const unsigned char* m = bytes(match);
  if (get32(m) != kMatchMagic) return JERR_BAD_ARGUMENT;
  // From here on the buffer holds an empty string on failure; after the argument errors above it
  // is untouched.
  buf[0] = '\0';
  const uint32_t rec_size = get32(m + 8);
  const uint16_t items = get16(m + 12);
  if (item >= items) return JERR_NAME_NO_ITEM;
  const unsigned char* entry = m + kMatchHeadSize + kItemEntrySize * item;
  const uint16_t members = get16(entry);
  if (members == kAbsent || members == 0) return JERR_NAME_NO_MEMBER;
  if (member >= members) return JERR_NAME_NO_MEMBER;
  // Step over the members before the one asked for; each ends with a NUL inside the record.
  const char* p = reinterpret_cast<const char*>(m) + get32(entry + 4);
  const char* end = reinterpret_cast<const char*>(m) + rec_size;
  // For member 1 of a and bc, the text starts at 24: the first pass finds the NUL at 25 and moves
  // to 26, the second finds the one at 28 and copies two bytes. With a buffer of size 2 only b is
  // copied, and the status is still 0.
  for (uint16_t i = 0; i <= member; ++i) {
    const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
    if (!nul) return JERR_NAME_NO_VALUE;
    const char* stop = static_cast<const char*>(nul);
    if (i == member) {
      // Longer than the caller's buffer: cut to size - 1 bytes; the NUL always fits.
      const size_t n = std::min(static_cast<size_t>(stop - p), static_cast<size_t>(size - 1));
      std::memcpy(buf, p, n);
      buf[n] = '\0';
      return 0;
    }
    p = stop + 1;
  }
  return JERR_NAME_NO_MEMBER;
}

}  // namespace jurix::names
