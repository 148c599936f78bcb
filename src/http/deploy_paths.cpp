/*
 * Settles where deploy databases are kept and how their files are named. DeployDirectory::get
 * prefers a fixed directory per user and moves to one made for this run when the fixed one is
 * refused; its mutex covers that switch. The free functions build such names and recognise them
 * again.
 */
#include "http/deploy_paths.hpp"

#include <unistd.h>

#include <string>

#include "http/deploy_builder.hpp"
#include "log/log.hpp"
#include "util/private_dir.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view PREFIX = "deploy_";
constexpr std::string_view SUFFIX = ".jdb";

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

std::filesystem::path deploy_directory() {
  return std::filesystem::temp_directory_path() /
         ("tovek-deploy-" + std::to_string(static_cast<unsigned long>(::geteuid())));
}

Expected<std::filesystem::path, Error> DeployDirectory::get() {
  std::lock_guard lock(mutex_);
  std::string refused;
  if (own_) {
    // Checked again on each call; once own_ is set, the fixed directory is no longer checked.
    auto ok = check_private_directory(*own_, false);
    if (ok) return *own_;
    refused = ok.error().message();
  } else {
    // A fixed directory that is refused stays as it is: it may be somebody else's.
    auto ok = check_private_directory(fixed_, true);
    if (ok) return fixed_;
    refused = ok.error().message();
  }
  auto made = make_private_directory(fixed_);
  if (!made) return make_unexpected(Error(refused + "; " + made.error().message()));
  TLOG_WARN(deploy_jdb::LOG_TARGET, "{}. This run builds its deploy databases in {}.", refused, made->string());
  own_ = std::move(*made);
  return *own_;
}

bool is_run_deploy_directory(std::string_view name, std::string_view deploy_dir_name) {
  // Seven is the dot and six letters or digits, as in tovek-deploy-1000.aB3xY9.
  if (name.size() != deploy_dir_name.size() + 7 || !name.starts_with(deploy_dir_name) ||
      name[deploy_dir_name.size()] != '.')
    return false;
  for (unsigned char c : name.substr(deploy_dir_name.size() + 1))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::string> deploy_file_name(std::string_view organisation) {
  if (organisation.empty() || organisation == ".") return std::nullopt;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string name(PREFIX);
  // R&D becomes deploy_R%26D.jdb. A percent sign is itself escaped, so two different organisations
  // never get the same name. The unsigned type keeps bytes above 127 from giving a negative index.
  for (unsigned char c : organisation) {
    if (keeps(c)) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += HEX[c >> 4];
      name += HEX[c & 15];
    }
  }
  name += SUFFIX;
  return name;
}

bool is_deploy_file(std::string_view name) {
  // Dropped first, so an unfinished build is recognised as well as a complete file.
  if (name.ends_with(DEPLOY_BUILDING_SUFFIX)) name.remove_suffix(DEPLOY_BUILDING_SUFFIX.size());
  return name.size() >= PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX);
}

}  // namespace tovek::http
