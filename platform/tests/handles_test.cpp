// The handle table and the memory handles.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/handles.hpp"
#include "core/memory.hpp"

namespace {

// Holds a number so that a test can tell it got back the very object it inserted. Its kind differs
// from that of Other, which lets the tests ask for a live handle under the wrong type.
struct Thing : jurix::HandleObject {
  static constexpr int kKind = JURIX_KIND_NOTE;
  explicit Thing(int v) : value(v) {}
  int value;
};
struct Other : jurix::HandleObject {
  static constexpr int kKind = JURIX_KIND_DATABASE;
};

TEST(HandleTable, RefusesZeroForeignStaleAndReleasedHandles) {
  jurix::HandleTable table;
  const JHANDLE a = table.insert(std::make_shared<Thing>(1));
  const JHANDLE b = table.insert(std::make_shared<Other>());
  ASSERT_NE(a, 0u);
  ASSERT_EQ(table.get<Thing>(a)->value, 1);
  EXPECT_EQ(table.get<Thing>(0), nullptr);
  EXPECT_EQ(table.get<Thing>(b), nullptr) << "a database handle is not a note";
  EXPECT_EQ(table.release<Other>(a), nullptr) << "release checks the kind too";
  // None of these may resolve to a Thing. Should a + 1 happen to equal b, the lookup must still
  // fail, because b holds another kind.
  for (JHANDLE junk : {0xffffffffu, a + 1, a ^ (1u << 20), 12345u}) EXPECT_EQ(table.get<Thing>(junk), nullptr);

  // This also proves that the release under the wrong type above left the entry in place; had it
  // removed the Thing, the result here would be null.
  EXPECT_NE(table.release<Thing>(a), nullptr);
  EXPECT_EQ(table.release<Thing>(a), nullptr) << "double release";
  EXPECT_EQ(table.get<Thing>(a), nullptr) << "released";
  EXPECT_EQ(table.counts()[JURIX_KIND_NOTE], 0u);
  EXPECT_EQ(table.counts()[JURIX_KIND_DATABASE], 1u);
}

TEST(HandleTable, ReusedSlotsDoNotRevalidateOldHandles) {
  jurix::HandleTable table;
  std::vector<JHANDLE> old;
  std::set<JHANDLE> seen;
  // Enough churn that released slots are handed out again.
  for (int i = 0; i < 5000; ++i) {
    const JHANDLE h = table.insert(std::make_shared<Thing>(i));
    // The set keeps each value handed out so far, so a reused slot that gave the same number again
    // would fail here. Of the 5000 objects 1666 stay live (i % 3 == 2) and 3334 are released.
    EXPECT_TRUE(seen.insert(h).second) << "handle value came back while still reachable";
    // Only handles that the next line releases are remembered (i % 3 == 0), so each of them must
    // be dead by the end.
    if (i % 3 == 0) old.push_back(h);
    if (i % 3 != 2) table.release<Thing>(h);
  }
  for (JHANDLE h : old) EXPECT_EQ(table.get<Thing>(h), nullptr);
}

TEST(HandleTable, ObjectOutlivesReleaseWhileInUse) {
  jurix::HandleTable table;
  const JHANDLE h = table.insert(std::make_shared<Thing>(7));
  // The result is kept across the release and must keep the Thing alive by itself; a bare pointer
  // would dangle once the table let go of the object.
  auto held = table.get<Thing>(h);
  table.release<Thing>(h);
  EXPECT_EQ(held->value, 7);
}

TEST(MemoryHandles, LockUnlockFreeAndBadHandles) {
  auto h = jurix::mem::allocate_copy("hello");
  ASSERT_TRUE(h);
  // The size is that of the text alone, without a NUL, which is why the string below is built with
  // an explicit length.
  EXPECT_EQ(jurix_debug_mem_size(*h), 5u);
  auto* p = static_cast<const char*>(jurix_mem_lock(*h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 5), "hello");
  jurix_mem_unlock(*h);
  jurix_mem_free(*h);
  EXPECT_EQ(jurix_mem_lock(*h), nullptr);
  EXPECT_EQ(jurix_debug_mem_size(*h), 0u);
  jurix_mem_free(*h);  // double free: ignored
  jurix_mem_unlock(*h);
  EXPECT_EQ(jurix_mem_lock(0), nullptr);

  // A live handle of another kind is not memory.
  const JHANDLE thing = jurix::handles().insert(std::make_shared<Thing>(1));
  EXPECT_EQ(jurix_mem_lock(thing), nullptr);
  jurix_mem_free(thing);
  EXPECT_NE(jurix::handles().release<Thing>(thing), nullptr) << "mem_free must not release it";

  auto zero = jurix::mem::allocate(16);
  ASSERT_TRUE(zero);
  const auto* z = static_cast<const unsigned char*>(jurix_mem_lock(*zero));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
  jurix_mem_free(*zero);
  // The check looks at the process-wide table, so a handle left open by any step above would show
  // here.
  EXPECT_EQ(jurix_debug_open_handles(nullptr), 0u);
}

}  // namespace
