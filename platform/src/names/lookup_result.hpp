#pragma once
// The block a name lookup answers, and the walk over it.
//
// The task holds the block locked and walks it by pointer: names, then each name's matches, then
// a match's items member by member. So the block is self-contained and position-independent:
// every link is an offset, a match carries the size of its own record (the item reader gets only
// the match pointer), and every record starts with a magic word that the walk checks before it
// trusts an offset. All numbers are little-endian, read with memcpy (no alignment assumed).
//
//   header  u32 magic "JNLR", u32 total size, u32 name count, u32 offset of the first name (0)
//   name    u32 magic "NAME", u32 offset of the next name (0), u16 match count, u16 0,
//           u32 offset of the first match (0)
//   match   u32 magic "MTCH", u32 offset of the next match of this name (0), u32 record size,
//           u16 item count, u16 0, then per item: u16 member count (0xffff: the note lacks the
//           item), u16 0, u32 offset of its data from the match record; then the members, each
//           ending with one NUL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace jurix::names {

// One match: for each requested item, its members (JMBCS), or none when the note lacks it.
struct MatchItems {
  std::vector<std::optional<std::vector<std::string>>> items;
};

// The matches of each looked-up name, in the order the names were given.
using LookupAnswer = std::vector<std::vector<MatchItems>>;

// The bytes of the block for `answer`; kResultTooLarge past 4 GiB or 65535 matches of a name.
Result<std::string> encode_lookup(const LookupAnswer& answer);

// The walk (the C entry points are thin shells over these).
const void* next_name(const void* block, const void* previous, uint16_t* match_count);
const void* next_match(const void* block, const void* name, const void* previous);
JSTATUS text_item(const void* match, uint16_t item, uint16_t member, char* buf, uint16_t size);

}  // namespace jurix::names
