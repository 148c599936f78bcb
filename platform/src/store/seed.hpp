#pragma once
// The databases a new data directory starts with, for `jurixadm init`. Each function leaves an
// existing file alone, so init on an initialised directory adds only what is missing.
//
//   names.jdb     the directory, titled "Directory", with this server's Server document
//                 (ServerName, NetAddress)
//   idpcat.jdb    the identity-provider catalogue with its view "($IdPConfigs)"
//   pernames.jtp  the template of deploy databases: a title, a default ACL entry and the design
//                 note "Jurix Contacts Application.xml" that the deploy builder removes

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace jurix::store {

Result<void> make_directory_db(const std::filesystem::path& data_dir, const std::string& server_name,
                               const std::string& net_address);
Result<void> make_idp_catalogue(const std::filesystem::path& data_dir);
Result<void> make_deploy_template(const std::filesystem::path& data_dir);

}  // namespace jurix::store
