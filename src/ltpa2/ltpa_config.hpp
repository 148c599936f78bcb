#pragma once
// The LTPA configuration for one request: its LTPA cookie and the keys of the LTPAConfig document
// whose token domain ends the host the browser asked for. The documents found for a cookie name
// stay in LTPA_LOOKUP_CACHE ("ltpa-lookup" on the console) until the cache is emptied, so a key
// rotation takes effect after "cache reset ltpa-lookup".

#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "pelmar/ltpa.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::ltpa2 {

struct LtpaCookie {
  std::string token;                      // the cookie's value as the request carried it
  pelmar::LtpaTokenConfig config;         // the configuration that matches the request's host
};

// None when LTPA does not apply: no cookie name configured (ltpa:cookieName missing or not a
// string), no such cookie, no Host, no configuration for the host, or a failed directory search;
// the last two are logged. A request without the cookie never reaches the cache or the directory.
std::optional<LtpaCookie> find_ltpa_config(const web::Request& req);
std::optional<LtpaCookie> find_ltpa_config(const web::Request& req, const config::ConfigStore& config);

}  // namespace tovek::ltpa2
