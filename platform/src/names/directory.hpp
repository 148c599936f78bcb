#pragma once
// The directory database (the first address book) and connections for lookups over its index.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace jurix::names {

// The address books of this server, the directory first.
std::vector<std::string> address_books();

// The directory file in the data directory.
std::filesystem::path directory_path();

// A connection to the directory for one lookup. Opening a database costs far more than a lookup,
// so connections are pooled; a pool belongs to one file identity (device and inode), so a
// directory replaced on disk is never read through a connection to the old file.
Result<sql::Pool::Lease> directory_connection(const std::filesystem::path& path);

}  // namespace jurix::names
