#pragma once
// What the store needs from the process: the data directory and this server's canonical name.
// After JurixInit these come from the platform's state; before it (the administrator's tool, the
// library's own tests, which switch data directories within one process) from $JURIX_DATA and
// the settings file there.

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace jurix::store {

struct Env {
  std::filesystem::path data_dir;  // absolute
  std::string server_name;         // canonical, UTF-8; empty when the settings name none
};

Env current_env();

}  // namespace jurix::store
