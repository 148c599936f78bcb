#pragma once
// The assertions this server has accepted, each until it would be refused as expired anyway, so
// that a captured response cannot log in a second time: not after a restart either, nor through
// another process of the same data directory. They are kept in one SQLite file there
// (samlreplay.db), which every process that validates responses shares.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace jurix::saml {

inline constexpr const char* kReplayFile = "samlreplay.db";

// Records `key` in the store of `data_dir` until `expires`; kReplay when it is recorded already.
// Times in microseconds; keys that expired by `now` are dropped first. When more unexpired keys
// are held than the store takes, kReplayFull, and kReplayStore when the store cannot be used:
// refusing a login is safer than forgetting an assertion that could still be presented.
Result<void> remember_once(const std::filesystem::path& data_dir, const std::string& key, int64_t expires,
                           int64_t now);

}  // namespace jurix::saml
