#pragma once
// The one table of every handle the library hands out. A handle is 32 bits: the slot index + 1 in
// the low 18 bits (so 0 is never a handle) and the slot's generation in the high 14. Each slot also
// records the kind of its object, so a stale handle (its slot was released or reused), a released
// one, 0, or a handle of another kind is refused instead of reaching the wrong object.
//
// Objects are held by shared_ptr: a caller that looked a handle up keeps its object alive even if
// another thread releases the handle meanwhile; the object goes when the last user lets it go.
// Released slots are reused oldest first and only once many are free, so a stale handle takes
// thousands of reuses of its slot before its generation could come round again.
//
// Areas add their own object types:
//
//   struct Database : jurix::HandleObject {
//     static constexpr int kKind = JURIX_KIND_DATABASE;
//     ...
//   };
//   JHANDLE h = jurix::handles().insert(std::make_shared<Database>(...));
//   std::shared_ptr<Database> db = jurix::handles().get<Database>(h);   // null when not live
//   std::shared_ptr<Database> gone = jurix::handles().release<Database>(h);

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "jurixlib.h"

namespace jurix {

struct HandleObject {
  virtual ~HandleObject() = default;
};

class HandleTable {
 public:
  static constexpr int kIndexBits = 18;
  static constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 1;
  static constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;
  // Free slots are reused only when at least this many are waiting.
  static constexpr size_t kReuseThreshold = 1024;

  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle of `kind` for `object`; 0 when the table is full or the object is null.
  JHANDLE insert_kind(int kind, std::shared_ptr<HandleObject> object);
  template <class T>
  JHANDLE insert(std::shared_ptr<T> object) {
    return insert_kind(T::kKind, std::move(object));
  }

  // The object of a live handle of `kind`, else null.
  std::shared_ptr<HandleObject> get_kind(JHANDLE h, int kind) const;
  template <class T>
  std::shared_ptr<T> get(JHANDLE h) const {
    return std::static_pointer_cast<T>(get_kind(h, T::kKind));
  }

  // Takes the handle out of the table and answers its object; null when it was not live.
  std::shared_ptr<HandleObject> release_kind(JHANDLE h, int kind);
  template <class T>
  std::shared_ptr<T> release(JHANDLE h) {
    return std::static_pointer_cast<T>(release_kind(h, T::kKind));
  }

  // The live handles of one kind with their objects (for shutdown work that needs them).
  std::vector<std::pair<JHANDLE, std::shared_ptr<HandleObject>>> live(int kind) const;

  // Empties the table; answers the objects so the caller decides where they are destroyed.
  std::vector<std::shared_ptr<HandleObject>> release_all();

  // Open handles per kind, JURIX_HANDLE_KINDS entries.
  std::array<uint32_t, JURIX_HANDLE_KINDS> counts() const;

 private:
  struct Slot {
    std::shared_ptr<HandleObject> object;
    uint32_t generation = 1;
    int kind = -1;
  };

  static uint32_t index_of(JHANDLE h) { return (h & kMaxSlots) - 1; }
  static uint32_t generation_of(JHANDLE h) { return h >> kIndexBits; }
  const Slot* find(JHANDLE h, int kind) const;

  mutable std::mutex lock_;
  std::vector<Slot> slots_;
  std::deque<uint32_t> free_;
  std::array<uint32_t, JURIX_HANDLE_KINDS> counts_{};
};

// The process's table.
HandleTable& handles();

}  // namespace jurix
