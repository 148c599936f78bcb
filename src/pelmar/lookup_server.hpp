#pragma once
// The host of the Pelmar server that a relay session names: from SERVER_LOOKUP_CACHE, else from
// the platform (the name, or its replacement in the configuration map `servers`), asked on the
// blocking pool. Successes are cached under the name exactly as received; failures are not.
// Includes Asio's awaitable: only for the relay and its tests.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "japi/japi.hpp"

namespace tovek::config {
class ConfigStore;
}
namespace tovek::rt {
class BlockingPool;
}

namespace tovek::pelmar {

// `name`: the server name's bytes in the platform character set followed by one NUL. The host
// text is what the platform names, before the relay adds a port. The TRACE lines "Looking up
// server: " and "Connecting to server: " come on a cache miss only. Without a blocking pool the
// platform cannot be asked: JurixError code 0, "Error looking up server: " and why.
boost::asio::awaitable<japi::JResult<std::string>> lookup_server(const config::ConfigStore& store,
                                                                 rt::BlockingPool* pool, std::string name);
// The same with the process-wide configuration and the runtime's blocking pool.
boost::asio::awaitable<japi::JResult<std::string>> lookup_server(std::string name);

}  // namespace tovek::pelmar
