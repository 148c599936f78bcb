// `db list` and `db dump DB`: the databases of the data directory, and one database as text.

#include <algorithm>
#include <system_error>

#include "jurixadm.hpp"
#include "store/dump.hpp"
#include "store/env.hpp"
#include "store/jdb.hpp"
#include "store/paths.hpp"

namespace jurixadm {
namespace {

// The match is exact: "NAMES.JDB" is left out, and so is "names.jdb.bak", because extension()
// gives the last suffix.
bool is_database_file(const std::filesystem::path& p) {
  const auto ext = p.extension();
  return ext == ".jdb" || ext == ".jtp";
}

Outcome db_list(const Args& args) {
  if (!args.empty()) return usage_error("usage: jurixadm db list");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // Symbolic links are not followed: a database is listed where it is.
  for (auto it = std::filesystem::recursive_directory_iterator(*dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file looks through a link at its target, so the separate is_symlink test is what
    // keeps links out of the list.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && is_database_file(it->path())) files.push_back(it->path());
  }
  if (ec) return failure("cannot list " + dir->string() + ": " + ec.message());
  // Directory iteration has no defined order; sorting keeps the output the same from run to run.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) {
    const std::string name = f.lexically_relative(*dir).string();
    // A database that cannot be opened or read still gets a line, with the error in place of the
    // title, so one bad file does not hide the others and the verb still succeeds.
    auto db = jurix::store::DbFile::open(f);
    // An open error is wrapped in the type info() returns, so the next line handles both failures
    // alike.
    auto info = db ? (*db)->info() : jurix::Result<jurix::store::DbInfo>(tl::unexpected(db.error()));
    text += info ? name + "  " + info->title + "\n" : name + "  (" + info.error().message + ")\n";
  }
  out(text);
  return {};
}

Outcome db_dump(const Args& args) {
  if (args.size() != 1) return usage_error("usage: jurixadm db dump DB");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  jurix::store::Env env = jurix::store::current_env();
  // The name must resolve inside the directory that was just checked, whatever the current
  // environment holds, so data_dir is overwritten before resolve_file sees it.
  env.data_dir = *dir;
  auto file = jurix::store::resolve_file(env, args[0]);
  if (!file) return failure("cannot dump " + args[0] + ": " + file.error().message);
  auto db = jurix::store::DbFile::open(*file);
  if (!db) return failure("cannot dump " + args[0] + ": " + db.error().message);
  auto text = jurix::store::dump(**db, args[0]);
  if (!text) return failure("cannot dump " + args[0] + ": " + text.error().message);
  out(*text);
  return {};
}

}  // namespace

Outcome verb_db(const Args& args) {
  if (args.empty()) return usage_error("db what? list or dump DB");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "list") return db_list(rest);
  if (args[0] == "dump") return db_dump(rest);
  return usage_error("unknown db verb '" + args[0] + "'; try list or dump DB");
}

}  // namespace jurixadm
