/*
 * Turns a server name into its host text: first from the cache, otherwise by asking the platform
 * on the blocking pool, after the configured `servers` map has had a chance to replace the name.
 * The cache lock is taken twice, for the read and for the store, and is free during the lookup;
 * two tasks that miss together therefore both ask the platform.
 */
#include "pelmar/lookup_server.hpp"

#include <exception>

#include "config/config.hpp"
#include "log/log.hpp"
#include "pelmar/async_caches.hpp"
#include "pelmar/caches.hpp"
#include "pelmar/pelmar.hpp"
#include "rt/blocking.hpp"

namespace tovek::pelmar {
namespace {

japi::JurixError lookup_failed(std::string_view why) {
  return japi::JurixError{}.with_message("Error looking up server: " + std::string(why));
}

// The name to ask the platform for: the entry of `servers` whose (string) key is the name, when
// its value is a string; the first such key decides.
std::string chosen_name(const config::ConfigStore& store, const std::string& name) {
  auto servers = config::config_get(store, "servers");
  // A failed read, a missing entry or one that is not a mapping leaves the name unchanged.
  if (!servers || !*servers) return name;
  const auto* map = (*servers)->as_mapping();
  if (!map) return name;
  for (const auto& [key, value] : *map) {
    const std::string* k = key.as_string();
    if (!k || *k != name) continue;
    if (const std::string* v = value.as_string()) return *v;
    return name;
  }
  return name;
}

}  // namespace

boost::asio::awaitable<japi::JResult<std::string>> lookup_server(const config::ConfigStore& store,
                                                                 rt::BlockingPool* pool, std::string name) {
  {
    auto cache = co_await SERVER_LOOKUP_CACHE().write();
    if (const std::string* host = cache->get(name)) co_return *host;
  }
  auto text = japi::jmbcs_to_string(name.data(), static_cast<uint32_t>(name.size()));
  if (!text) co_return make_unexpected(std::move(text.error()));
  TLOG_TRACE(LOG_TARGET, "Looking up server: {}", *text);
  std::string chosen = chosen_name(store, *text);
  TLOG_TRACE(LOG_TARGET, "Connecting to server: {}", chosen);

  // Checked only after a miss, so cached names are answered even without a pool.
  if (!pool) co_return make_unexpected(lookup_failed("no blocking pool to run the lookup on"));
  // A named job: see spawn_blocking.
  auto job = [chosen = std::move(chosen)] { return server_tcp_host_name(chosen); };
  // Filled on each path of the try, because the store below needs co_await, which a catch handler
  // may not contain.
  std::optional<japi::JResult<std::string>> result;
  try {
    result.emplace(co_await rt::spawn_blocking(*pool, std::move(job)));
  } catch (const std::exception& e) {
    result.emplace(make_unexpected(lookup_failed(e.what())));
  } catch (...) {
    result.emplace(make_unexpected(lookup_failed("the lookup stopped abnormally")));
  }
  // Failures are not cached, so the next call asks again. The key is the name as received, not the
  // replacement: with "a" mapped to "b", the host of "b" is stored under "a".
  if (*result) {
    auto cache = co_await SERVER_LOOKUP_CACHE().write();
    cache->insert(std::move(name), **result);
  }
  co_return std::move(*result);
}

boost::asio::awaitable<japi::JResult<std::string>> lookup_server(std::string name) {
  rt::Runtime* runtime = rt::Runtime::current();
  co_return co_await lookup_server(config::config(), runtime ? &runtime->blocking() : nullptr, std::move(name));
}

}  // namespace tovek::pelmar
