#pragma once
// Checked memory handles: the blocks the library hands the task (lookup results, compiled
// formulas, lists). Areas allocate with allocate() or allocate_copy() and answer the handle; the
// task locks it for a pointer, unlocks and frees it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/handles.hpp"

namespace jurix::mem {

struct Block : HandleObject {
  static constexpr int kKind = JURIX_KIND_MEMORY;
  explicit Block(size_t n) : data(new (std::nothrow) unsigned char[n == 0 ? 1 : n]()), size(n) {}
  std::unique_ptr<unsigned char[]> data;  // zero-filled
  size_t size;
  std::atomic<int> locks{0};
};

// A zero-filled block of `size` bytes (at most 4 GiB - 1).
Result<JHANDLE> allocate(size_t size);
// A block holding a copy of `bytes`.
Result<JHANDLE> allocate_copy(std::string_view bytes);

// The block of a live memory handle, else null.
std::shared_ptr<Block> block(JHANDLE h);

}  // namespace jurix::mem
