#pragma once
// A database as text for the administrator: its information and ACL, then every note with its
// class, IDs, times and typed items. Sealed values are shown as "<sealed>", never decrypted.

#include <string>

#include "core/error.hpp"
#include "store/jdb.hpp"

namespace jurix::store {

Result<std::string> dump(DbFile& db, const std::string& shown_name);

// One item's value as the dump shows it, e.g. text "Server", text list ["a", "b"], number 1.
std::string describe_value(const Item& item);

// The name of a note class ("document", "design", ...) or its number in hex.
std::string class_name(uint16_t note_class);

}  // namespace jurix::store
