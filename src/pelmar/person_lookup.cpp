/*
 * Resolves a login name to a person and that person's mail server. lookup_person tries the cache
 * first; on a miss lookup_uncached converts the name, asks the configured `users` map, and goes to
 * the directory only when that gives no complete entry. The directory is searched by the shortened
 * name, so every match is checked against the full login name, and exactly one must remain. The
 * cache lock is taken twice, for the read and for the insert, and is not held across the slow
 * lookup between them.
 */
#include "pelmar/person_lookup.hpp"

#include <utility>
#include <vector>

#include "config/config.hpp"
#include "japi/lookup.hpp"
#include "japi/lookup_stream.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "pelmar/caches.hpp"
#include "pelmar/lower_case.hpp"
#include "pelmar/pelmar.hpp"

namespace tovek::pelmar {
namespace {

using japi::JResult;
using japi::lookup::LookupMatch;

// Positions in lookup_items, counted from 0: FullName is second and MailServer sixth. Reordering
// that list without changing these numbers would make abbreviated_item read the wrong item.
constexpr uint16_t FULL_NAME = 1;
constexpr uint16_t MAIL_SERVER = 5;
constexpr uint16_t NAME_BUFFER = 257;

// The views and items of the directory request, each with its terminating NUL.
const std::string& strict_view() {
  // The explicit length takes in the literal's own NUL: 21 characters plus one. A constructor
  // without the length would stop before it.
  static const std::string v("($HIGH_SECURITY_AUTH)", 22);
  return v;
}
const std::string& users_view() {
  static const std::string v("$Users", 7);
  return v;
}
const std::vector<std::string>& lookup_items() {
  static const std::vector<std::string> items = {
      std::string("DomainType", 11),     std::string("FullName", 9),
      std::string("AltFullName", 12),    std::string("InternetAddress", 16),
      std::string("$AdminpOldWebName", 18), std::string("MailServer", 11)};
  return items;
}

// A `users` entry for exactly this name whose personAbbr and mailServerAbbr are both texts.
std::optional<Person> configured_person(const config::ConfigStore& store, const std::string& login) {
  // A missing map, a missing entry or one with the wrong types is not an error; it sends the
  // lookup on to the directory. Configured texts are returned exactly as written, without the
  // abbreviation that directory names go through.
  auto users = config::config_get(store, "users");
  if (!users || !(*users)->is_mapping()) return std::nullopt;
  const config::Value* entry = (*users)->find(login);
  if (!entry || !entry->is_mapping()) return std::nullopt;
  const config::Value* person = entry->find("personAbbr");
  const config::Value* server = entry->find("mailServerAbbr");
  if (!person || !server || !person->as_string() || !server->as_string()) return std::nullopt;
  return Person{*person->as_string(), *server->as_string()};
}

// One member-0 value of `item` of the match, abbreviated and converted. `read_message` and
// `abbreviate_message` are the details a failing platform call carries (none: the bare status).
JResult<std::string> abbreviated_item(const LookupMatch& match, uint16_t item,
                                      std::optional<std::string_view> read_message,
                                      std::optional<std::string_view> abbreviate_message) {
  char value[NAME_BUFFER] = {};
  if (JSTATUS s = NAMEGetTextItem2(match.match(), item, 0, value, sizeof value)) {
    auto e = japi::JurixError::from_status(s);
    return make_unexpected(read_message ? std::move(e).with_message(*read_message) : e);
  }
  char abbreviated[NAME_BUFFER] = {};
  if (JSTATUS s = jurix_name_abbreviate(0, nullptr, value, abbreviated, sizeof abbreviated, nullptr)) {
    auto e = japi::JurixError::from_status(s);
    return make_unexpected(abbreviate_message ? std::move(e).with_message(*abbreviate_message) : e);
  }
  return japi::jmbcs_to_string(abbreviated, sizeof abbreviated);
}

rt::Task<JResult<Person>> lookup_in_directory(std::string login) {
  // This choice decides which view is searched: the strict one when fewer name variations are
  // wanted, which is also the answer when the setting cannot be read.
  const bool fewer_name_variations = find_server_doc();
  TLOG_DEBUG(LOG_TARGET, "Person lookup for {} with fewer_name_variations: {}", login, fewer_name_variations);
  std::string name = person_lookup_name(login);
  TLOG_DEBUG(LOG_TARGET, "Looking up name: {}", name);

  auto handle = japi::lookup::names_lookup(std::nullopt, 0, {fewer_name_variations ? strict_view() : users_view()},
                                           {std::move(name)}, lookup_items());
  if (!handle) co_return make_unexpected(std::move(handle.error()));
  auto cursor = japi::lookup::LookupResult::create(std::move(*handle));
  if (!cursor) co_return make_unexpected(std::move(cursor.error()));

  // The walk goes on to the end so that a name two persons share is told apart from a unique one.
  auto check = [login](const LookupMatch& match) { return login_name_matches(match, login); };
  auto stream = japi::lookup::names_lookup_stream(std::move(*cursor), std::move(check));
  std::optional<LookupMatch> accepted;
  std::size_t count = 0;
  while (auto match = co_await stream.next()) {
    // Only the first match is kept, but counting goes on. Two accepted matches end in "Found 2
    // matches for: ..." rather than in an arbitrary pick of the first.
    if (count++ == 0) accepted = std::move(match);
  }
  if (count == 0) co_return make_unexpected(japi::JurixError{0, 0, "User: " + login + " not found."});
  if (count > 1)
    co_return make_unexpected(
        japi::JurixError{0, 0, "Found " + std::to_string(count) + " matches for: " + login});
  TLOG_DEBUG(LOG_TARGET, "Found a match: {}", login);

  auto mail_server =
      abbreviated_item(*accepted, MAIL_SERVER, "Error getting server name.", "Error abbreviating server name");
  if (!mail_server) co_return make_unexpected(std::move(mail_server.error()));
  auto user = abbreviated_item(*accepted, FULL_NAME, std::nullopt, std::nullopt);
  if (!user) co_return make_unexpected(std::move(user.error()));
  TLOG_DEBUG(LOG_TARGET, "Found user via NAMELookup2: {} -> ({}, {})", login, *user, *mail_server);
  co_return Person{std::move(*user), std::move(*mail_server)};
}

rt::Task<JResult<Person>> lookup_uncached(const config::ConfigStore& store, const std::string& login_name) {
  // The configuration map and the messages use converted text, while the cache in lookup_person is
  // keyed by the raw bytes, so a failed conversion is reported before any source is asked.
  auto login = japi::jmbcs_to_string(login_name.data(), static_cast<uint32_t>(login_name.size()));
  if (!login) co_return make_unexpected(std::move(login.error()));
  if (auto person = configured_person(store, *login)) {
    TLOG_DEBUG(LOG_TARGET, "Found user via config: {}", *login);
    co_return std::move(*person);
  }
  co_return co_await lookup_in_directory(std::move(*login));
}

}  // namespace

std::string person_lookup_name(std::string_view login_name) {
  std::string_view name = login_name;
  // "CN=Jane Doe/O=Example" and "Jane Doe/Example" both become "Jane Doe"; a name without '/' is
  // kept to its end, because find then returns npos. What is cut off here is why the matches must
  // be checked again by login_name_matches.
  if (name.size() >= 3 && lower_case(std::string(name.substr(0, 3))) == "cn=") name.remove_prefix(3);
  return std::string(name.substr(0, name.find('/')));
}

rt::Task<JResult<Person>> lookup_person(std::string login_name) {
  co_return co_await lookup_person(config::config(), std::move(login_name));
}

rt::Task<JResult<Person>> lookup_person(const config::ConfigStore& store, std::string login_name) {
  {
    // The inner block releases the lock before the lookup, so a slow directory does not hold up
    // logins for other names. The price is that two tasks missing on the same name at once both do
    // the lookup, and each inserts its result.
    auto cache = co_await PERSON_LOOKUP_CACHE().write();
    if (Person* hit = cache->get(login_name)) co_return *hit;
  }
  auto result = co_await lookup_uncached(store, login_name);
  // Only a success is stored, so a person added to the directory after a failed login is found at
  // the next try.
  if (result) {
    auto cache = co_await PERSON_LOOKUP_CACHE().write();
    cache->insert(login_name, *result);
  }
  co_return result;
}

}  // namespace tovek::pelmar
