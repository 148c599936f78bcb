// The session store's operations, the OIDC-session map made beside it, and SESSION_STORE.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/session/session_store.hpp"

namespace tovek::http::session {
namespace {

using namespace std::chrono_literals;
Uuid uuid_of(uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

SharedSessionState session_of(const std::string& user) {
  return std::make_shared<SessionState>(TovekSessionState{user, std::nullopt, "mail1", std::nullopt, 0, std::nullopt});
}

SessionConfig config_with(uint64_t cache_size, std::optional<int64_t> max_age) {
  SessionConfig c;
  c.cache_size = cache_size;
  c.max_age = max_age;
  return c;
}

// The store hands out the very object it holds, so a change made through one request is seen by
// the next; a full store drops the least recently found session.
TEST(SessionStore, FindInsertRemoveAndEviction) {
  auto store = make_session_store(config_with(2, std::nullopt));
  const auto alice = session_of("alice");
  insert_session(*store, uuid_of(1), alice);
  insert_session(*store, uuid_of(2), session_of("bob"));

  const SharedSessionState found = find_session(*store, uuid_of(1));
  ASSERT_EQ(found, alice);
  found->write()->return_url = "/tovek/";
  EXPECT_EQ(find_session(*store, uuid_of(1))->read()->return_url, "/tovek/");

  insert_session(*store, uuid_of(3), session_of("carol"));  // bob was used least recently
  EXPECT_EQ(find_session(*store, uuid_of(2)), nullptr);
  EXPECT_NE(find_session(*store, uuid_of(3)), nullptr);

  EXPECT_EQ(remove_session(*store, uuid_of(1)), alice);
  EXPECT_EQ(remove_session(*store, uuid_of(1)), nullptr);
  EXPECT_EQ(remove_session(*store, uuid_of(3))->read()->user, "carol");

  const auto cache = store->read();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->hits(), 3u);
  EXPECT_EQ(cache->misses(), 1u);
}

// session:maxAge 0: every stored session is expired at its first lookup, and removing it hands
// nothing back (a logout of a dead session finds nothing).
TEST(SessionStore, ZeroMaxAgeExpiresAtFirstLookup) {
  auto store = make_session_store(config_with(10, 0));
  insert_session(*store, uuid_of(1), session_of("alice"));
  insert_session(*store, uuid_of(2), session_of("bob"));
  EXPECT_EQ(find_session(*store, uuid_of(1)), nullptr);
  EXPECT_EQ(store->read()->size(), 1u);
  EXPECT_EQ(remove_session(*store, uuid_of(2)), nullptr);
  EXPECT_EQ(store->read()->size(), 0u);
}

// What the console shows and resets: a reset ends every session and keeps capacity, lifespan and
// counters.
TEST(SessionStore, ClearKeepsBoundsAndCounters) {
  auto store = make_session_store(config_with(5, 3600));
  insert_session(*store, uuid_of(1), session_of("alice"));
  find_session(*store, uuid_of(1));
  find_session(*store, uuid_of(9));
  clear_sessions(*store);
  EXPECT_EQ(find_session(*store, uuid_of(1)), nullptr);
  insert_session(*store, uuid_of(2), session_of("bob"));
  clear_sessions(*store);

  const auto cache = store->read();
  EXPECT_EQ(cache->capacity(), 5u);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->lifespan(), 3600s);
  EXPECT_EQ(cache->hits(), 1u);
  EXPECT_EQ(cache->misses(), 2u);
}

TEST(SessionStore, OidcMapHasTheStoresBounds) {
  auto map = make_oidc_session_map(config_with(3, std::nullopt));
  auto cache = map->write();
  EXPECT_EQ(cache->capacity(), 3u);
  EXPECT_EQ(cache->lifespan(), 86400s);
  cache->insert("sid-1", {uuid_of(1)});
  cache->get("sid-1")->push_back(uuid_of(2));
  EXPECT_EQ(cache->get("sid-1")->size(), 2u);
}

TEST(SessionStore, SessionStoreSlotIsEmptyUntilPublished) {
  SessionStoreSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = make_session_store(config_with(1, std::nullopt));
  slot.publish(first);
  EXPECT_EQ(slot.get(), first);
  auto second = make_session_store(config_with(1, std::nullopt));
  slot.publish(second);
  EXPECT_EQ(slot.get(), second);
  EXPECT_EQ(&SESSION_STORE(), &SESSION_STORE());
}

}  // namespace
}  // namespace tovek::http::session
