/*
 * Locates the data directory and turns it away unless its settings file exists, passes the
 * private-file check and parses; the control store is opened by a separate step from the path the
 * caller passes.
 */
#include <unistd.h>

#include "core/datadir.hpp"
#include "core/settings.hpp"
#include "jurixadm.hpp"

namespace jurixadm {

tl::expected<std::filesystem::path, VerbError> ready_data_dir() {
  const auto dir = jurix::datadir::resolve();
  if (auto ok = jurix::datadir::check(dir); !ok) return failure(ok.error().message);
  const auto ini = dir / std::string(jurix::settings::kFileName);
  // Existence is tested before the other checks so that a directory that was never set up gets the
  // advice to run init.
  if (::access(ini.c_str(), F_OK) != 0)
    return failure("the data directory " + dir.string() + " is not initialised (no " +
                   std::string(jurix::settings::kFileName) + "); run `jurixadm init`");
  if (auto ok = jurix::datadir::check_private_file(ini); !ok) return failure(ok.error().message);
  // The same check the library makes at start: a broken settings file is reported by every verb.
  if (auto parsed = jurix::settings::load_file(ini); !parsed) return failure(parsed.error().message);
  return dir;
}

tl::expected<std::unique_ptr<jurix::control::Store>, VerbError> open_store(
    const std::filesystem::path& dir) {
  auto store = jurix::control::Store::open(dir);
  if (!store) return failure(store.error().message);
  return std::move(*store);
}

}  // namespace jurixadm
