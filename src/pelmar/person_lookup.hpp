#pragma once
// lookup_person: the one road from a login name to a person, for every login path. First the
// configuration map `users`, then the platform directory; successful results are kept in
// PERSON_LOOKUP_CACHE. Includes Asio (through the cache's lock): for .cpp files of the login paths.

#include <string>

#include "config/config.hpp"
#include "japi/japi.hpp"
#include "pelmar/async_caches.hpp"
#include "rt/blocking.hpp"

namespace tovek::pelmar {

// `login_name` is NUL-terminated platform text (what string_to_jmbcs gives); its bytes are the
// cache key. Runs in the caller's task; each step of the walk over the directory's matches runs on
// the runtime's blocking pool. A failure leaves no trace in the cache.
rt::Task<japi::JResult<Person>> lookup_person(std::string login_name);
// The same with `users` read from `store` (which must outlive the lookup).
rt::Task<japi::JResult<Person>> lookup_person(const config::ConfigStore& store, std::string login_name);

// The name given to the directory: the login name without a leading "cn=" (any case), cut before
// its first '/'.
std::string person_lookup_name(std::string_view login_name);

}  // namespace tovek::pelmar
