#pragma once
// What the verbs that fill databases share: the data directory with its settings, opening the
// directory and the certificate store, checking the names and texts an administrator types, and
// writing a document that replaces the one it stands for.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "jurixadm.hpp"
#include "store/env.hpp"
#include "store/jdb.hpp"

namespace jurixadm {

// The directory and certificate store files, and the setting that names another certificate
// store. The library's certificate store services (sec/api.cpp) open the same file.
inline constexpr const char* kDirectoryDb = "names.jdb";
inline constexpr std::string_view kCertStoreSetting = "CertStoreFile";
inline constexpr const char* kCertStoreDefault = "certstore.jdb";
inline constexpr const char* kIdpCatalogDb = "idpcat.jdb";
inline constexpr const char* kContactsTemplate = "pernames.jtp";

// The certificate store's file name as the settings give it.
std::string cert_store_name(const jurix::settings::Data& settings);

// An initialised data directory, as the store sees it.
struct Site {
  jurix::store::Env env;  // data_dir is the checked directory
  jurix::settings::Data settings;
};
tl::expected<Site, VerbError> open_site();

// The directory (with the name index kept up to date), the certificate store and the IdP catalogue.
tl::expected<std::shared_ptr<jurix::store::DbFile>, VerbError> open_directory(const Site& site);
tl::expected<std::shared_ptr<jurix::store::DbFile>, VerbError> open_cert_store(const Site& site);
tl::expected<std::shared_ptr<jurix::store::DbFile>, VerbError> open_idp_catalogue(const Site& site);

// Refuses text that the stores could not give back as typed: invalid UTF-8, control characters,
// and more bytes than the server reads of that item (`max_bytes`; 0 = no limit). `what` names the
// value in the message.
Outcome check_text(std::string_view what, std::string_view value, size_t max_bytes = 0);

// The canonical form ("CN=Mail1/O=Example") of a hierarchical name given in either form. A name
// needs a common name; with `need_org` also an organisation (server names always have one).
tl::expected<std::string, VerbError> canonical_name(std::string_view what, std::string_view name,
                                                    bool need_org);
// The canonical name of a server that has a Server document in the directory.
tl::expected<std::string, VerbError> known_server(const Site& site, std::string_view name);
// The canonical names of `names`, each a server with a Server document; the first unknown one fails.
tl::expected<std::vector<std::string>, VerbError> known_servers(const Site& site, const std::vector<std::string>& names);

// The live documents of a form (ASCII case ignored) for which `keep` answers true.
tl::expected<std::vector<jurix::store::Note>, VerbError> documents(
    jurix::store::DbFile& db, std::string_view form,
    const std::function<bool(const jurix::store::Note&)>& keep);

// The text values of an item (empty when absent).
std::vector<std::string> values_of(const jurix::store::Note& note, std::string_view item);

// Writes a document with these items. When `replaced` is not empty its first note takes the new
// items (keeping its note ID and UNID) and the others are removed, so the directory holds one
// document for what the administrator described. Prints what was done; `label` names the thing
// ("the Server document CN=Mail1/O=Example").
Outcome write_document(const Site& site, jurix::store::DbFile& db, std::vector<jurix::store::Item> items,
                       std::vector<jurix::store::Note> replaced, const std::string& label);

}  // namespace jurixadm
