// init's databases: the directory with this server's Server document, the certificate store, the
// identity-provider catalogue with its view, and the contacts template from which the server
// builds deploy databases. A database that exists is opened and only what it lacks is added, so
// an administrator's documents are never touched and an older data directory is brought up to date.

#include <fmt/format.h>

#include "core/charset.hpp"
#include "core/settings.hpp"
#include "documents.hpp"
#include "names/directory_index.hpp"
#include "store/codes.hpp"
#include "store/item.hpp"
#include "store/paths.hpp"
#include "store/seal.hpp"
#include "text/lower_case.hpp"

namespace jurixadm {
namespace {

using jurix::store::DbFile;
using jurix::store::make_text;
using jurix::store::Note;
using Step = tl::expected<void, std::string>;

constexpr const char* kIdpView = "($IdPConfigs)";
constexpr const char* kIdpSelection = "Form = {IdPConfig}";
// The deploy builder removes this design note from every copy; it fails when it finds none.
constexpr const char* kCompositeApp = "Jurix Contacts Application.xml";
constexpr const char* kLocalAddress = "127.0.0.1";

struct Database {
  const char* title;
  bool is_template;
};

tl::expected<std::shared_ptr<DbFile>, std::string> open_or_create(const jurix::store::Env& env,
                                                                  const std::string& name, Database what) {
  auto file = jurix::store::resolve_file(env, name);
  if (!file) return tl::unexpected(name + ": " + file.error().message);
  auto db = DbFile::open(*file);
  if (db) return *db;
  if (db.error().status != jurix::store::kDbNotFound) return tl::unexpected(name + ": " + db.error().message);
  jurix::store::DbInfo info;
  info.title = what.title;
  info.is_template = what.is_template;
  if (what.is_template) info.template_name = what.title;
  db = DbFile::create(*file, info, {{jurix::store::kDefaultAclEntry, jurix::store::kAuthor, 0}});
  if (!db) return tl::unexpected(name + ": " + db.error().message);
  return *db;
}

Step save(const jurix::store::Env& env, DbFile& db, std::vector<jurix::store::Item> items, uint16_t note_class) {
  Note n;
  n.note_class = note_class;
  n.items = std::move(items);
  const std::filesystem::path dir = env.data_dir;
  auto r = db.save(n, [dir] { return jurix::store::SealKey::of(dir, true); });
  if (!r) return tl::unexpected(db.path().filename().string() + ": " + r.error().message);
  return {};
}

// True when a live note of a class in the mask has the value among those of the item.
tl::expected<bool, std::string> has_note(DbFile& db, uint16_t class_mask, std::string_view item,
                                         std::string_view value, bool ignore_case) {
  auto notes = db.all_notes(false);
  if (!notes) return tl::unexpected(db.path().filename().string() + ": " + notes.error().message);
  const std::string wanted = ignore_case ? jurix::text::lower_case(value) : std::string(value);
  for (const Note& n : *notes) {
    if ((n.note_class & class_mask) == 0) continue;
    for (const std::string& v : values_of(n, item))
      if ((ignore_case ? jurix::text::lower_case(v) : v) == wanted) return true;
  }
  return false;
}

Step make_directory(const jurix::store::Env& env, const std::string& server) {
  jurix::names::register_indexer();
  auto db = open_or_create(env, kDirectoryDb, {"Directory", false});
  if (!db) return tl::unexpected(db.error());
  auto known = has_note(**db, jurix::store::kClassDocument, "ServerName", server, true);
  if (!known) return tl::unexpected(known.error());
  if (*known) return {};
  return save(env, **db,
              {make_text("Form", "Server"), jurix::store::make_text_list("ServerName", {server}),
               make_text("NetAddress", kLocalAddress)},
              jurix::store::kClassDocument);
}

Step make_cert_store(const jurix::store::Env& env, const jurix::settings::Data& settings) {
  auto db = open_or_create(env, cert_store_name(settings), {"Certificate Store", false});
  if (!db) return tl::unexpected(db.error());
  return {};
}

Step make_idp_catalogue(const jurix::store::Env& env) {
  auto db = open_or_create(env, kIdpCatalogDb, {"IdP Catalog", false});
  if (!db) return tl::unexpected(db.error());
  auto view = (*db)->view_formula(kIdpView);
  if (!view) return tl::unexpected(std::string(kIdpCatalogDb) + ": " + view.error().message);
  if (*view) return {};
  return save(env, **db, {make_text("$TITLE", kIdpView), make_text("$Formula", kIdpSelection)},
              jurix::store::kClassView);
}

Step make_contacts_template(const jurix::store::Env& env) {
  auto db = open_or_create(env, kContactsTemplate, {"Jurix Contacts", true});
  if (!db) return tl::unexpected(db.error());
  auto acl = (*db)->acl();
  if (!acl) return tl::unexpected(std::string(kContactsTemplate) + ": " + acl.error().message);
  bool has_default = false;
  for (const auto& e : *acl) has_default |= jurix::charset::ascii_iequal(e.name, jurix::store::kDefaultAclEntry);
  if (!has_default) {
    acl->insert(acl->begin(), {jurix::store::kDefaultAclEntry, jurix::store::kAuthor, 0});
    if (auto r = (*db)->set_acl(*acl); !r) return tl::unexpected(std::string(kContactsTemplate) + ": " + r.error().message);
  }
  // A design note, not a document: searches for documents never see it, only those that ask for
  // every class.
  auto known = has_note(**db, static_cast<uint16_t>(~jurix::store::kClassDocument), "$TITLE", kCompositeApp, false);
  if (!known) return tl::unexpected(known.error());
  if (*known) return {};
  return save(env, **db, {make_text("$TITLE", kCompositeApp)}, jurix::store::kClassDesign);
}

}  // namespace

tl::expected<void, std::string> create_databases(const std::filesystem::path& dir) {
  auto settings = jurix::settings::load_file(dir / std::string(jurix::settings::kFileName));
  if (!settings) return tl::unexpected(settings.error().message);
  const std::string* name = settings->find(jurix::settings::kServerName);
  if (!name || name->empty()) return tl::unexpected(fmt::format("the settings name no {}", jurix::settings::kServerName));
  auto server = canonical_name("the setting ServerName", *name, true);
  if (!server) return tl::unexpected(server.error().message);
  // The server's formulas compare @ServerName, which is the setting as written, with the Server
  // document's names; an abbreviated setting would leave this server without its document.
  if (jurix::text::lower_case(*server) != jurix::text::lower_case(*name))
    return tl::unexpected(fmt::format("the setting ServerName '{}' is not a canonical name; set it with "
                                      "`jurixadm set ServerName {}` and run init again",
                                      *name, *server));

  jurix::store::Env env;
  env.data_dir = dir;
  env.server_name = *server;
  // Made now rather than at the first sealed item, so that it exists before any process needs it.
  if (auto key = jurix::store::SealKey::of(dir, true); !key) return tl::unexpected(key.error().message);
  if (auto r = make_directory(env, *server); !r) return r;
  if (auto r = make_cert_store(env, *settings); !r) return r;
  if (auto r = make_idp_catalogue(env); !r) return r;
  return make_contacts_template(env);
}

}  // namespace jurixadm
