#pragma once
// The lookup caches that request tasks use, behind the runtime's asynchronous lock (taken for
// writing only: even a lookup reorders the entries and counts). Includes Asio: only for the .cpp
// files of the RPC proxy, the login paths and the console.

#include <string>

#include "cache/size_cache.hpp"
#include "cache/size_timed_cache.hpp"
#include "rt/async_rw_lock.hpp"

namespace tovek::pelmar {

// Server name bytes as received (NUL included) -> host text.
using ServerLookupCache = cache::SizeCache<std::string, std::string>;

// What a person lookup found: the person's name as the system keeps it (the abbreviated
// hierarchical name, or a `users` entry's personAbbr) and the abbreviated name of the person's
// mail server (possibly empty).
struct Person {
  std::string user;
  std::string mail_server;
};
// Login name in the platform character set (its bytes, NUL included) -> the person.
using PersonLookupCache = cache::SizeTimedCache<std::string, Person>;

rt::AsyncRwLocked<ServerLookupCache>& SERVER_LOOKUP_CACHE();
rt::AsyncRwLocked<PersonLookupCache>& PERSON_LOOKUP_CACHE();

}  // namespace tovek::pelmar
