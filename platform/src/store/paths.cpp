/*
 * Turns a database path, optionally prefixed with a server as in NAME!!path, into a local file and
 * a canonical name, or into a server's description. resolve splits the path at the "!!", looks a
 * named server up in the directory database through find_server, and hands the rest to local_file
 * and canonical_of. Paths are handled as text only, so resolving does not show that the database
 * exists.
 */
#include "store/paths.hpp"

#include <fmt/format.h>

#include "names/dn.hpp"
#include "store/codes.hpp"
#include "store/jdb.hpp"
#include "text/lower_case.hpp"

namespace jurix::store {

namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The local file of a path that names no server.
Result<std::filesystem::path> local_file(const Env& env, std::string_view path) {
  if (path.empty() || has_control(path)) return fail(kBadPath, "a database path is empty or holds control characters");
  std::filesystem::path p(path);
  std::filesystem::path out;
  if (p.is_absolute()) {
    out = p.lexically_normal();
  } else {
    // Checked on the path as given, since lexically_normal would fold the ".." away; even a/../b
    // is refused.
    for (const auto& part : p)
      if (part == "..") return fail(kBadPath, fmt::format("the path {} leaves the data directory", std::string(path)));
    out = (env.data_dir / p).lexically_normal();
  }
  // A path ending in a slash, such as sales/, has an empty filename.
  if (out.filename().empty()) return fail(kBadPath, fmt::format("the path {} names no file", std::string(path)));
  // With the data directory /data, sales/crm becomes /data/sales/crm.jdb, while crm.jtp keeps its
  // extension.
  if (!out.has_extension()) out += ".jdb";
  return out;
}

// Files below the data directory are named relative to it, others by their full path: with /data,
// /data/sales/crm.jdb gives sales/crm.jdb.
std::string canonical_of(const Env& env, const std::filesystem::path& file) {
  auto rel = file.lexically_relative(env.data_dir);
  if (!rel.empty() && *rel.begin() != "..") return rel.string();
  return file.string();
}

// Not symmetric: only b is also tried in its abbreviated form, so the stored or configured name
// belongs in b and the name to test in a.
bool same_server(std::string_view a, std::string_view b) {
  const std::string la = text::lower_case(a);
  if (la == text::lower_case(b)) return true;
  auto ab = names::abbreviate(b);
  return ab && la == text::lower_case(*ab);
}

}  // namespace

// Empty both when there is no "!!" and when nothing precedes it. The view points into path, which
// must outlive it.
std::string_view server_part(std::string_view path) {
  auto pos = path.find("!!");
  return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos);
}

Result<ServerInfo> find_server(const Env& env, std::string_view name) {
  if (name.empty() || has_control(name) || name.find("!!") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return fail(kServerUnknown, "not a server name");
  // The directory is opened anew for each lookup, and a failure to open it counts as an unknown
  // server; a failing form query keeps its own error.
  auto dir = DbFile::open(env.data_dir / kDirectoryFile);
  if (!dir) return fail(kServerUnknown, fmt::format("no directory to look the server up in: {}", dir.error().message));
  auto ids = (*dir)->ids_with_form("Server");
  if (!ids) return tl::unexpected(ids.error());
  for (uint32_t id : *ids) {
    auto note = (*dir)->load(id);
    if (!note) continue;  // deleted meanwhile
    const Item* names_item = note->find("ServerName");
    auto values = names_item ? text_values(*names_item) : std::nullopt;
    if (!values) continue;
    for (const auto& v : *values) {
      if (v.empty() || !same_server(name, v)) continue;
      // The first match wins and carries the document's spelling, not the caller's. The address
      // stays empty if NetAddress has no text.
      ServerInfo info{v, {}};
      if (const Item* net = note->find("NetAddress")) {
        auto nv = text_values(*net);
        if (nv && !nv->empty()) info.net_address = (*nv)[0];
      }
      return info;
    }
  }
  return fail(kServerUnknown, "no Server document names that server");
}

Result<Location> resolve(const Env& env, std::string_view path) {
  if (path.empty() || has_control(path)) return fail(kBadPath, "a database path is empty or holds control characters");
  auto bang = path.find("!!");
  if (bang == std::string_view::npos) {
    auto file = local_file(env, path);
    if (!file) return tl::unexpected(file.error());
    return Location{std::nullopt, *file, canonical_of(env, *file)};
  }
  std::string_view server = path.substr(0, bang);
  std::string_view rest = path.substr(bang + 2);
  if (rest.find("!!") != std::string_view::npos) return fail(kBadPath, "a path names more than one server");
  // A leading "!!" means local, so !!crm and crm resolve alike.
  if (server.empty()) {
    auto file = local_file(env, rest);
    if (!file) return tl::unexpected(file.error());
    return Location{std::nullopt, *file, canonical_of(env, *file)};
  }
  auto info = find_server(env, server);
  if (!info) return tl::unexpected(info.error());
  if (rest.empty()) {
    // Built before the return because the braces are evaluated left to right, and moving *info
    // would already have taken its canonical name.
    std::string canonical = info->canonical + "!!";
    return Location{std::move(*info), {}, std::move(canonical)};
  }
  // A named server's databases open only if it is this one; with no server_name set, every named
  // server counts as remote.
  if (env.server_name.empty() || !same_server(info->canonical, env.server_name))
    return fail(kRemoteDb, fmt::format("databases of {} are not available here", info->canonical));
  auto file = local_file(env, rest);
  if (!file) return tl::unexpected(file.error());
  return Location{std::nullopt, *file, canonical_of(env, *file)};
}

Result<std::filesystem::path> resolve_file(const Env& env, std::string_view path) {
  auto loc = resolve(env, path);
  if (!loc) return tl::unexpected(loc.error());
  if (loc->server) return fail(kServerHandle, "a server, not a database");
  return loc->file;
}

}  // namespace jurix::store
