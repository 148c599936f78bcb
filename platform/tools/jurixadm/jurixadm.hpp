#pragma once
// jurixadm: the administrator's command line of the platform stand-in. Each verb is a function
// that answers success or a VerbError; main() prints the error as one line on standard error and
// exits with its code.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "control/control_store.hpp"

namespace jurixadm {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct VerbError {
  int exit_code = kExitFailure;
  std::string message;
};

using Outcome = tl::expected<void, VerbError>;
using Args = std::vector<std::string>;

inline tl::unexpected<VerbError> failure(std::string message) {
  return tl::unexpected(VerbError{kExitFailure, std::move(message)});
}
inline tl::unexpected<VerbError> usage_error(std::string message) {
  return tl::unexpected(VerbError{kExitUsage, std::move(message) + "; see `jurixadm help`"});
}

// $JURIX_DATA, else ./data, checked as the library checks it (exists, private, settings parse).
tl::expected<std::filesystem::path, VerbError> ready_data_dir();
tl::expected<std::unique_ptr<jurix::control::Store>, VerbError> open_store(
    const std::filesystem::path& dir);

// Verbs; `args` are the words after the verb.
Outcome verb_init(const Args& args);
Outcome verb_set(const Args& args);
Outcome verb_unset(const Args& args);
Outcome verb_show(const Args& args);
Outcome verb_tell(const Args& args);
Outcome verb_stop(const Args& args);
Outcome verb_console(const Args& args);
Outcome verb_db(const Args& args);  // db_verbs.cpp
Outcome verb_server(const Args& args);     // directory_verbs.cpp
Outcome verb_person(const Args& args);     // directory_verbs.cpp
Outcome verb_certifier(const Args& args);  // directory_verbs.cpp
Outcome verb_ltpa(const Args& args);       // ltpa_verb.cpp
Outcome verb_keyfile(const Args& args);    // cert_store_verbs.cpp
Outcome verb_acme(const Args& args);       // cert_store_verbs.cpp
Outcome verb_idp(const Args& args);        // idp_verb.cpp

// init's step that makes the databases (init_databases.cpp); the settings file must exist.
tl::expected<void, std::string> create_databases(const std::filesystem::path& dir);

// The parts of `show`.
Outcome show_settings(const Args& args);
Outcome show_tasks(const Args& args);
Outcome show_stat(const Args& args);

// Writes text to standard output in full.
void out(const std::string& text);

}  // namespace jurixadm
