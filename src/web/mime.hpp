#pragma once
// Content types by file extension, one table for the whole web layer: the client file server, its
// precompressed twins and the embedded static files all answer a name with the same type.

#include <optional>
#include <string_view>

#include "web/headers.hpp"

namespace tovek::web {

// The type of a body whose kind nobody knows.
inline constexpr FieldValue kOctetStream = "application/octet-stream";

// The content type of the extension `ext` (without its dot), compared without regard to ASCII
// case; none for an extension the table does not hold. A literal of the table's, which a field
// takes as it is.
std::optional<FieldValue> mime_for_extension(std::string_view ext);

// The content type of the file name `name` (the part after its last '/', if any) by its last
// extension: the text after the last '.', unless that dot starts the name (".profile" has no
// extension). None when the name has no extension or an unknown one.
std::optional<FieldValue> mime_for_name(std::string_view name);

}  // namespace tovek::web
