/*
 * Maps 32-bit handles to shared objects through a vector of slots and a queue of free ones.
 * Inserting fills a slot and builds the handle from index and generation; releasing empties the
 * slot and raises its generation, which makes handles given out earlier fail in find(). One mutex
 * guards slots, queue and counts.
 */
#include "core/handles.hpp"

namespace jurix {

JHANDLE HandleTable::insert_kind(int kind, std::shared_ptr<HandleObject> object) {
  if (!object || kind < 0 || kind >= JURIX_HANDLE_KINDS) return 0;
  std::lock_guard guard(lock_);
  uint32_t index;
  // Grows the table while fewer than 1024 slots are free; below that, free slots are used only
  // once the table is at its maximum size.
  if (free_.size() >= kReuseThreshold || (slots_.size() >= kMaxSlots && !free_.empty())) {
    index = free_.front();
    free_.pop_front();
  } else if (slots_.size() < kMaxSlots) {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    return 0;
  }
  Slot& slot = slots_[index];
  slot.object = std::move(object);
  slot.kind = kind;
  ++counts_[kind];
  // Slot 0 in generation 1 gives (1 << 18) | 1 = 262145.
  return (slot.generation << kIndexBits) | (index + 1);
}

// Call with lock_ held, and drop the pointer before unlocking: an insert may grow slots_ and move
// the slots.
const HandleTable::Slot* HandleTable::find(JHANDLE h, int kind) const {
  if ((h & kMaxSlots) == 0) return nullptr;
  const uint32_t index = index_of(h);
  if (index >= slots_.size()) return nullptr;
  const Slot& slot = slots_[index];
  if (!slot.object || slot.kind != kind || slot.generation != generation_of(h)) return nullptr;
  return &slot;
}

std::shared_ptr<HandleObject> HandleTable::get_kind(JHANDLE h, int kind) const {
  std::lock_guard guard(lock_);
  const Slot* slot = find(h, kind);
  return slot ? slot->object : nullptr;
}

std::shared_ptr<HandleObject> HandleTable::release_kind(JHANDLE h, int kind) {
  std::lock_guard guard(lock_);
  if (find(h, kind) == nullptr) return nullptr;
  const uint32_t index = index_of(h);
  Slot& slot = slots_[index];
  // Moved out so that the table's reference goes to the caller and no destructor runs under lock_.
  std::shared_ptr<HandleObject> object = std::move(slot.object);
  slot.object.reset();
  --counts_[slot.kind];
  slot.kind = -1;
  slot.generation = (slot.generation + 1) & kGenerationMask;
  // Generations run 1 to 16383 and then start again at 1, skipping 0.
  if (slot.generation == 0) slot.generation = 1;
  free_.push_back(index);
  return object;
}

std::vector<std::pair<JHANDLE, std::shared_ptr<HandleObject>>> HandleTable::live(int kind) const {
  std::vector<std::pair<JHANDLE, std::shared_ptr<HandleObject>>> out;
  std::lock_guard guard(lock_);
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.object && s.kind == kind) out.emplace_back((s.generation << kIndexBits) | (i + 1), s.object);
  }
  return out;
}

std::vector<std::shared_ptr<HandleObject>> HandleTable::release_all() {
  std::vector<std::shared_ptr<HandleObject>> out;
  std::lock_guard guard(lock_);
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.object) continue;
    out.push_back(std::move(s.object));
    s.object.reset();
    s.kind = -1;
    // Same step as in release_kind, so handles from before the sweep stay dead when their slots
    // are used again.
    s.generation = (s.generation + 1) & kGenerationMask;
    if (s.generation == 0) s.generation = 1;
    free_.push_back(i);
  }
  counts_.fill(0);
  return out;
}

std::array<uint32_t, JURIX_HANDLE_KINDS> HandleTable::counts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

HandleTable& handles() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may be used at exit
  return *table;
}

}  // namespace jurix
