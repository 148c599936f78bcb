/*
 * Reads, writes and edits access lists stored as one flat byte block: a header with a magic and an
 * entry count, then fixed-size entries of a NUL-padded name, a 16-bit level and 16-bit flags.
 * encode_acl and decode_acl convert whole lists, while update_acl changes one entry in place. Both
 * readers go through checked_count first, which is what keeps the entry offsets inside the block.
 */
#include "store/acl_block.hpp"

#include <fmt/format.h>

#include <cstring>

#include "store/codes.hpp"
#include "text/lower_case.hpp"

namespace jurix::store {

namespace {

constexpr char kMagic[4] = {'J', 'A', 'C', 'L'};

// Numbers are stored low byte first and assembled byte by byte, so neither host byte order nor
// alignment matters: 01 02 00 00 reads as 513.
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

std::string_view entry_name(const unsigned char* e) {
  const char* n = reinterpret_cast<const char*>(e);
  // The length is bounded by the field, so a name without a NUL in a damaged block does not run on
  // into the level.
  return std::string_view(n, strnlen(n, kAclNameBytes));
}

Result<uint32_t> checked_count(const unsigned char* b, size_t size) {
  if (size < kAclHeaderBytes || std::memcmp(b, kMagic, 4) != 0) return fail(kNotAcl, "not an ACL");
  uint32_t count = get32(b + 4);
  // Dividing the space avoids the overflow that multiplying a huge count could cause. Bytes left
  // over after the last entry are tolerated.
  if ((size - kAclHeaderBytes) / kAclEntryBytes < count) return fail(kNotAcl, "a damaged ACL");
  return count;
}

}  // namespace

Result<std::string> encode_acl(const std::vector<AclEntry>& entries) {
  // Filled with zeros, which pads each name and leaves its terminating NUL.
  std::string out(kAclHeaderBytes + entries.size() * kAclEntryBytes, '\0');
  auto* b = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(b, kMagic, 4);
  put32(b + 4, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    unsigned char* e = b + kAclHeaderBytes + i * kAclEntryBytes;
    const auto& entry = entries[i];
    // A name must leave room for one NUL, and a NUL inside it would cut it short when decoded.
    if (entry.name.empty() || entry.name.size() >= kAclNameBytes || entry.name.find('\0') != std::string::npos)
      return fail(JERR_BUFFER_TOO_SMALL, fmt::format("an ACL name of {} bytes", entry.name.size()));
    std::memcpy(e, entry.name.data(), entry.name.size());
    put16(e + kAclNameBytes, entry.level);
    put16(e + kAclNameBytes + 2, entry.flags);
  }
  return out;
}

Result<std::vector<AclEntry>> decode_acl(std::string_view block) {
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  auto count = checked_count(b, block.size());
  if (!count) return tl::unexpected(count.error());
  std::vector<AclEntry> out;
  for (uint32_t i = 0; i < *count; ++i) {
    const unsigned char* e = b + kAclHeaderBytes + i * kAclEntryBytes;
    // Levels and duplicate names are not checked here; the values are passed on as stored.
    out.push_back(AclEntry{std::string(entry_name(e)), get16(e + kAclNameBytes), get16(e + kAclNameBytes + 2)});
  }
  return out;
}

Result<void> update_acl(unsigned char* b, size_t size, std::string_view name, uint16_t what,
                        std::string_view new_name, uint16_t level, uint16_t flags) {
  auto count = checked_count(b, size);
  if (!count) return tl::unexpected(count.error());
  // An empty name selects the default entry. Names are compared in lower case, and the first match
  // is taken.
  const std::string wanted = text::lower_case(name.empty() ? std::string_view(kDefaultAclEntry) : name);
  unsigned char* entry = nullptr;
  for (uint32_t i = 0; i < *count && !entry; ++i) {
    unsigned char* e = b + kAclHeaderBytes + i * kAclEntryBytes;
    if (text::lower_case(entry_name(e)) == wanted) entry = e;
  }
  if (!entry) return fail(kAclNoEntry, "the ACL has no such entry");
  if ((what & kAclChangeLevel) && level > kManager) return fail(kAclLevel, fmt::format("access level {}", level));
  if (what & kAclChangeName) {
    if (new_name.empty() || new_name.size() >= kAclNameBytes || new_name.find('\0') != std::string_view::npos)
      return fail(JERR_BAD_ARGUMENT, "an ACL name must have 1 to 255 bytes");
    const std::string lowered = text::lower_case(new_name);
    for (uint32_t i = 0; i < *count; ++i) {
      unsigned char* e = b + kAclHeaderBytes + i * kAclEntryBytes;
      // The entry itself is left out of the comparison, so a change of case alone, such as Alice
      // to ALICE, is allowed.
      if (e != entry && text::lower_case(entry_name(e)) == lowered)
        return fail(kAclDuplicate, "the ACL has an entry of the new name");
    }
    if (text::lower_case(entry_name(entry)) == text::lower_case(kDefaultAclEntry))
      return fail(JERR_BAD_ARGUMENT, "the default entry keeps its name");
  }
  // Every check is done: only now is the block changed, so a refused update changes nothing.
  if (what & kAclChangeName) {
    // The whole field is cleared first, or Bob written over Alice would read as Bobce. `new_name`
    // must not point into this entry, since its text would be erased before the copy.
    std::memset(entry, 0, kAclNameBytes);
    std::memcpy(entry, new_name.data(), new_name.size());
  }
  // The bits of `what` act independently, and level or flags without their bit are ignored. With
  // no bit set, an existing entry is left as it is and the call succeeds.
  if (what & kAclChangeLevel) put16(entry + kAclNameBytes, level);
  if (what & kAclChangeFlags) put16(entry + kAclNameBytes + 2, flags);
  return {};
}

}  // namespace jurix::store
