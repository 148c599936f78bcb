/*
 * Creates zero-filled memory blocks and registers them in the handle table, which then owns them.
 */
#include "core/memory.hpp"

#include <cstring>
#include <limits>

namespace jurix::mem {

Result<JHANDLE> allocate(size_t size) {
  if (size > std::numeric_limits<uint32_t>::max() - 1)
    return fail(JERR_NO_MEMORY, "memory block too large");
  auto b = std::make_shared<Block>(size);
  // Block allocates at least one byte even for size 0, so a null pointer here means failure.
  if (!b->data) return fail(JERR_NO_MEMORY, "out of memory");
  const JHANDLE h = handles().insert(std::move(b));
  if (h == 0) return fail(JERR_NO_MEMORY, "handle table full");
  return h;
}

Result<JHANDLE> allocate_copy(std::string_view bytes) {
  auto h = allocate(bytes.size());
  if (!h) return h;
  // An empty view may hold a null pointer, which memcpy must not get.
  if (!bytes.empty()) std::memcpy(block(*h)->data.get(), bytes.data(), bytes.size());
  return h;
}

std::shared_ptr<Block> block(JHANDLE h) { return handles().get<Block>(h); }

}  // namespace jurix::mem
