#pragma once
// Database paths as the platform takes them:
//
//   names              names.jdb in the data directory (a name without an extension gets ".jdb")
//   sub/app.jdb        relative to the data directory; ".." is refused, so a relative path never
//                      leaves the data directory
//   /abs/path/x.jdb    as it is (the task builds deploy databases in a private temporary folder)
//   SERVER!!           a server handle: it stands for the server, not for a database
//   SERVER!!path       a database on SERVER, which must be this server
//
// A server is known only through a Server document of this server's directory (names.jdb) whose
// ServerName lists it, in canonical ("CN=Mail1/O=Example") or abbreviated ("Mail1/Example") form,
// compared case-insensitively. So a name from outside can only ever pick one of those servers; it
// never shapes a file path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/env.hpp"

namespace jurix::store {

inline constexpr const char* kDirectoryFile = "names.jdb";

struct ServerInfo {
  std::string canonical;    // the ServerName value that matched, e.g. "CN=Mail1/O=Example"
  std::string net_address;  // NetAddress, "host" or "host:port"; empty when the document has none
};

struct Location {
  std::optional<ServerInfo> server;  // set for a server handle
  std::filesystem::path file;        // the database file, for anything else
  std::string canonical;             // "CN=Mail1/O=Example!!", or the path as jurix_db_path gives it
};

// Where a path leads. Errors: kBadPath, kServerUnknown, kRemoteDb.
Result<Location> resolve(const Env& env, std::string_view path);
// A path that must name a database file (a server handle gives kServerHandle).
Result<std::filesystem::path> resolve_file(const Env& env, std::string_view path);

// The Server document for a server name. Names that are empty, hold "!!", a backslash or control
// characters are refused without a lookup.
Result<ServerInfo> find_server(const Env& env, std::string_view name);

// The server part of a path ("" for a local path).
std::string_view server_part(std::string_view path);

}  // namespace jurix::store
