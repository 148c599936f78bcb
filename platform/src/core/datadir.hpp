#pragma once
// The data directory: $JURIX_DATA, else ./data, taken as an absolute path when a process starts.
// It holds the settings, the console log and the control store, which is the administrator's
// channel into running tasks; so a directory that group or others can write is refused.

#include <filesystem>

#include "core/error.hpp"

namespace jurix::datadir {

inline constexpr size_t kMaxPathBytes = 255;  // jurix_data_directory answers it in 256 bytes

std::filesystem::path resolve();

// Exists, is a directory, is not writable by group or others and fits the platform's buffer.
// The message tells what to do (for example to run `jurixadm init`).
Result<void> check(const std::filesystem::path& dir);

// A file in the directory that group or others can write is refused for the same reason.
Result<void> check_private_file(const std::filesystem::path& file);

}  // namespace jurix::datadir
