#pragma once
// A directory that only this process's user can reach: owned by the effective user, mode 0700, and
// not a symbolic link. Files built there cannot be planted or swapped by another local user, as
// they could be under fixed names in the shared temporary directory.

#include <filesystem>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek {

// Checks `path` (creating it with mode 0700 when `create` and it is absent). Answers an error that
// says what is wrong with it otherwise.
Expected<void, Error> check_private_directory(const std::filesystem::path& path, bool create);

// Makes a new private directory named `base` + "." + six random letters and digits (mkdtemp: it
// cannot exist before, whoever else writes in the parent) and answers its path.
Expected<std::filesystem::path, Error> make_private_directory(const std::filesystem::path& base);

}  // namespace tovek
