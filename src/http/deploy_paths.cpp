#include "http/deploy_paths.hpp"

#include <unistd.h>

#include <string>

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

std::optional<std::string> deploy_file_name(std::string_view organisation) {
  if (organisation.empty() || organisation == ".") return std::nullopt;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string name(PREFIX);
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
  if (name.ends_with(DEPLOY_BUILDING_SUFFIX)) name.remove_suffix(DEPLOY_BUILDING_SUFFIX.size());
  return name.size() >= PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX);
}

}  // namespace tovek::http
