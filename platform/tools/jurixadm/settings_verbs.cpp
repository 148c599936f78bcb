// `set`, `unset` and `show settings`.

#include "core/settings.hpp"
#include "jurixadm.hpp"

namespace jurixadm {
namespace {
// The settings file that all three verbs here work on, inside the data directory.
std::filesystem::path ini_of(const std::filesystem::path& dir) {
  return dir / std::string(jurix::settings::kFileName);
}
}  // namespace

Outcome verb_set(const Args& args) {
  // An unquoted value with blanks arrives as several words and is refused, not cut to its first
  // word.
  if (args.size() != 2) return usage_error("usage: jurixadm set NAME VALUE (quote a value with blanks)");
  // The arguments are checked before the data directory is looked up, so a usage error is reported
  // whatever state the directory is in.
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  if (auto r = jurix::settings::set_value(ini_of(*dir), args[0], args[1]); !r)
    return failure("cannot set " + args[0] + ": " + r.error().message);
  return {};
}

Outcome verb_unset(const Args& args) {
  if (args.size() != 1) return usage_error("usage: jurixadm unset NAME");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto r = jurix::settings::unset_value(ini_of(*dir), args[0]);
  if (!r) return failure("cannot unset " + args[0] + ": " + r.error().message);
  // The result has two levels: the test above catches a failed operation, this one an operation
  // that worked but found no such setting.
  if (!*r) return failure("no setting " + args[0]);
  return {};
}

Outcome show_settings(const Args& args) {
  if (!args.empty()) return usage_error("usage: jurixadm show settings");
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto data = jurix::settings::load_file(ini_of(*dir));
  if (!data) return failure(data.error().message);
  // The lines are gathered in the order of the loaded entries and written with one call.
  std::string text;
  for (const auto& e : data->entries) text += e.name + "=" + e.value + "\n";
  out(text);
  return {};
}

}  // namespace jurixadm
