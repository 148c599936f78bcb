#include "http/deploy_paths.hpp"

#include <unistd.h>

#include <string>

namespace tovek::http {

std::filesystem::path deploy_directory() {
  return std::filesystem::temp_directory_path() /
         ("tovek-deploy-" + std::to_string(static_cast<unsigned long>(::geteuid())));
}

}  // namespace tovek::http
