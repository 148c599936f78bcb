#pragma once
// Where deploy databases are built: a private directory of this user under the system temporary
// directory, so that a file there is always one this task built.
#include <filesystem>

namespace tovek::http {

std::filesystem::path deploy_directory();

}  // namespace tovek::http
