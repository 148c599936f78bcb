#pragma once
// Platform queries shared by the subsystems (settings, this server's name and directory, another
// server's host name), person matching, and the certificate-store searches for this server's key
// file and for ACME challenges.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "japi/database.hpp"
#include "japi/japi.hpp"
#include "japi/lookup.hpp"

namespace tovek::pelmar {

using japi::JResult;
using japi::JurixError;

// "($Users)" followed by its NUL: 9 bytes.
const std::string& USERS_VIEW();

// A platform environment setting (none when the platform has none), through INI_CACHE.
JResult<std::optional<std::string>> get_ini_value(std::string_view name);
// This server's abbreviated name, kept once found.
JResult<std::string> server_name();
// True when logins must use fewer name variations (also after any failure: the secure default);
// false when this server's Server document selects the view "($Users)". Cached.
bool find_server_doc();
// The directory databases' paths, in the platform's order; empty pieces are left out.
JResult<std::vector<std::string>> address_book_paths();
// The directory: the first of the address books, or "names" when the platform lists none.
JResult<japi::database::Database> open_directory();
// The TCP host name of server `name`. Blocks: run it on the blocking pool. A name that could
// shape another path than the server's own ("!!", path separators, control characters, empty)
// is refused.
JResult<std::string> server_tcp_host_name(std::string_view name);

// Whether a lookup match names the person whose login name the match answers.
bool check_names(const japi::lookup::LookupMatch& match);

// Whether `login_name` has a component beyond its common name ("CN=Jane Doe/O=Example",
// "Jane Doe/Example"). The directory is asked for the common name alone, so whatever else the
// name says must be checked against each match.
bool is_hierarchical_name(std::string_view login_name);
// Whether a match of the lookup for `login_name` (the name as the login road presented it) is the
// person that name means. A hierarchical name matches only an entry one of whose full names,
// canonical or abbreviated, equals it without regard to case, whatever the directory's settings:
// a common name shared with another organisation's person is never enough. A bare name is left to
// check_names.
bool login_name_matches(const japi::lookup::LookupMatch& match, std::string_view login_name);

// The certificate chain (PEM certificates separated by newlines) and private key (PEM) of the
// key-file document for `host`, or none when there is no usable one.
struct KeyFileCerts {
  std::string chain;
  std::string key;
};
JResult<std::optional<KeyFileCerts>> find_key_file_certs(std::string_view host);
// The content of the ACME challenge named `name` ("/.well-known/acme-challenge/" + token).
JResult<std::string> find_acme_challenge(std::string_view name);

}  // namespace tovek::pelmar
