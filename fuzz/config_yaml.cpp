// The configuration file: YAML text loaded over the built-in defaults, then read the way start-up
// reads it (listener settings, ports, the host whitelist, configured headers, session and cache
// settings, plain key lookups).
//
// Properties: loading answers a store or an error, never a crash or an endless loop; the user's
// part of a store is a mapping; every configured header that is kept is a valid field.

#include <cstring>
#include <string>

#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "http/host_whitelist.hpp"
#include "http/ports.hpp"
#include "http/session/session_config.hpp"
#include "http/set_headers.hpp"
#include "http/settings.hpp"
#include "pelmar/caches.hpp"
#include "web/fixed_fields.hpp"
#include "web/settings.hpp"

namespace {

using namespace tovek;

constexpr std::string_view kPaths[] = {"port",     "httpPort",        "host",           "cert",
                                       "key",      "ca",              "tovekFiles",     "httpHeaders",
                                       "session",  "session:maxAge",  "session:keys",   "allow_hosts",
                                       "cache:oidc:size", "access_log:dir", "x:y:z",    "ltpa:cookieName"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto store = config::load_config(text, "/srv/tovek/tovek-files");
  if (!store) {
    FUZZ_CHECK(!store.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(store->user().is_mapping());
  for (std::string_view path : kPaths) (void)config::config_get(*store, path);
  (void)config::get_int(*store, "tlsPoll");
  (void)config::get_bool(*store, "trustProxy");
  (void)config::get_string(*store, "host");

  http::ServerConfigSources sources;
  sources.random = [](std::span<std::uint8_t> out) {
    std::memset(out.data(), 1, out.size());
    return true;
  };
  (void)http::build_server_config(*store, false, sources);
  (void)http::configured_host_text(*store);
  (void)http::https_port(*store);
  (void)http::http_port(*store);
  (void)http::HostWhitelist::from_config(*store);
  (void)http::session::read_session_config(*store);
  (void)pelmar::read_cache_setting(pelmar::LOG_TARGET, *store, "cache:person_lookup:size", 1000, 1);

  auto headers = http::SetHeaders::from_config(*store);
  web::FixedFields fixed;
  headers.put_fields(fixed, web::Settings{});
  (void)headers.debug_lines();
  for (const auto& h : fixed.applied(web::Headers{}))
    FUZZ_CHECK(web::is_valid_header_name(h.name) && web::is_valid_header_value(h.value));
  return 0;
}
