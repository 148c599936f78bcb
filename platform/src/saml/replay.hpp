#pragma once
// The assertions this process has accepted, each until it would be refused as expired anyway, so
// that a captured response cannot log in a second time.

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace jurix::saml {

// Records `key` until `expires`; kReplay when it is recorded already. Times in microseconds.
// When more unexpired keys are held than the cache takes, kReplayFull: refusing a login is safer
// than forgetting an assertion that could still be presented.
Result<void> remember_once(const std::string& key, int64_t expires, int64_t now);

}  // namespace jurix::saml
