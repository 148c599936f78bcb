#pragma once
// The ACL as the task holds it: a memory block of fixed-size entries, so that an entry can be
// changed in place without moving the block the caller's handle names.
//
//   "JACL", u32 count, then per entry: name (256 bytes, UTF-8, NUL-padded), u16 level, u16 flags,
//   u32 reserved (all little-endian)

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/jdb.hpp"

namespace jurix::store {

inline constexpr size_t kAclNameBytes = 256;
inline constexpr size_t kAclEntryBytes = kAclNameBytes + 8;
inline constexpr size_t kAclHeaderBytes = 8;

// JERR_BUFFER_TOO_SMALL when a name does not fit an entry.
Result<std::string> encode_acl(const std::vector<AclEntry>& entries);
// kNotAcl for a block that encode_acl did not make.
Result<std::vector<AclEntry>> decode_acl(std::string_view block);

// Changes one entry in the block (names ignore case). `name` empty means the default entry.
// What changes: kAclChangeName takes new_name, kAclChangeLevel the level, kAclChangeFlags the flags.
inline constexpr uint16_t kAclChangeName = JURIX_ACL_CHANGE_NAME;
inline constexpr uint16_t kAclChangeLevel = JURIX_ACL_CHANGE_LEVEL;
inline constexpr uint16_t kAclChangeFlags = JURIX_ACL_CHANGE_FLAGS;
Result<void> update_acl(unsigned char* block, size_t size, std::string_view name, uint16_t what,
                        std::string_view new_name, uint16_t level, uint16_t flags);

}  // namespace jurix::store
