/*
 * Takes what an administrator typed to a stored document. A Site, built once from the checked data
 * directory and its settings, is passed to the functions that open databases, look up servers or
 * write. Typed text goes through check_text and canonical_name before it is compared or stored.
 * Callers then collect the existing matches with documents() and give them to write_document,
 * which decides between adding and replacing by whether that list is empty.
 */
#include "documents.hpp"

#include <fmt/format.h>

#include "core/charset.hpp"
#include "names/directory_index.hpp"
#include "names/dn.hpp"
#include "store/codes.hpp"
#include "store/paths.hpp"
#include "store/seal.hpp"

namespace jurixadm {

using jurix::store::DbFile;
using jurix::store::Note;

// A setting that is present but empty counts as unset and gives the default file name.
std::string cert_store_name(const jurix::settings::Data& settings) {
  const std::string* name = settings.find(kCertStoreSetting);
  return name && !name->empty() ? *name : std::string(kCertStoreDefault);
}

tl::expected<Site, VerbError> open_site() {
  auto dir = ready_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  auto data = jurix::settings::load_file(*dir / std::string(jurix::settings::kFileName));
  if (!data) return failure(data.error().message);
  Site site;
  site.env.data_dir = *dir;
  if (const std::string* name = data->find(jurix::settings::kServerName)) site.env.server_name = *name;
  // Moved last, because `name` above points into this data.
  site.settings = std::move(*data);
  return site;
}

namespace {

tl::expected<std::shared_ptr<DbFile>, VerbError> open_file(const Site& site, const std::string& name) {
  auto file = jurix::store::resolve_file(site.env, name);
  if (!file) return failure("cannot open " + name + ": " + file.error().message);
  auto db = DbFile::open(*file);
  // A missing file is told apart from other open errors because it has a remedy to suggest. This
  // test must come before the general one, which would also catch it.
  if (!db && db.error().status == jurix::store::kDbNotFound)
    return failure("the data directory has no " + name + "; run `jurixadm init` to make it");
  if (!db) return failure("cannot open " + name + ": " + db.error().message);
  return *db;
}

// The parameter is unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20. Tab and newline are control characters here too.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

tl::expected<std::shared_ptr<DbFile>, VerbError> open_directory(const Site& site) {
  // jurixadm links the store statically, so the index's registrar may not have run: ask for it,
  // or Person documents written here would be missing from the name lookups.
  jurix::names::register_indexer();
  return open_file(site, kDirectoryDb);
}

tl::expected<std::shared_ptr<DbFile>, VerbError> open_cert_store(const Site& site) {
  return open_file(site, cert_store_name(site.settings));
}

tl::expected<std::shared_ptr<DbFile>, VerbError> open_idp_catalogue(const Site& site) {
  return open_file(site, kIdpCatalogDb);
}

Outcome check_text(std::string_view what, std::string_view value, size_t max_bytes) {
  if (!jurix::charset::valid_utf8(value)) return failure(std::string(what) + " is not valid UTF-8");
  for (char c : value)
    if (is_control(static_cast<unsigned char>(c)))
      return failure(std::string(what) + " holds a control character");
  // The limit counts bytes, not characters: "é" takes two in UTF-8.
  if (max_bytes != 0 && value.size() > max_bytes)
    return failure(fmt::format("{} is {} bytes long; the server reads at most {}", what, value.size(), max_bytes));
  return {};
}

tl::expected<std::string, VerbError> canonical_name(std::string_view what, std::string_view name,
                                                    bool need_org) {
  if (auto ok = check_text(what, name); !ok) return tl::unexpected(ok.error());
  auto dn = jurix::names::parse(name);
  if (!dn) return failure(std::string(what) + ": " + dn.error().message);
  if (dn->cn.empty())
    return failure(fmt::format("{} '{}' has no CN= component", what, name));
  if (need_org && dn->o.empty())
    return failure(fmt::format("{} '{}' has no O= component; write it as CN=NAME/O=ORGANISATION", what, name));
  // Rebuilding the name from its parts gives one spelling for either input form:
  // "Mail1/Sales/Example" becomes "CN=Mail1/OU=Sales/O=Example". Absent parts are skipped, so a
  // flat name ends up as just "CN=User1".
  std::string out = "CN=" + std::string(dn->cn);
  for (std::string_view ou : dn->ou) out += "/OU=" + std::string(ou);
  if (!dn->o.empty()) out += "/O=" + std::string(dn->o);
  if (!dn->c.empty()) out += "/C=" + std::string(dn->c);
  return out;
}

tl::expected<std::string, VerbError> known_server(const Site& site, std::string_view name) {
  auto canonical = canonical_name("the server name", name, true);
  if (!canonical) return canonical;
  auto found = jurix::store::find_server(site.env, *canonical);
  // An unknown server gets advice on adding it; other lookup errors, such as an unreadable
  // directory, must not be reported as a missing document.
  if (!found && found.error().status == jurix::store::kServerUnknown)
    return failure(fmt::format("unknown server {}: the directory has no Server document for it; "
                               "add one with `jurixadm server add`",
                               *canonical));
  if (!found) return failure(fmt::format("cannot look up the server {}: {}", *canonical, found.error().message));
  return *canonical;
}

tl::expected<std::vector<std::string>, VerbError> known_servers(const Site& site, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The result keeps the order of the input and its duplicates. On a failure the names already
  // resolved are dropped.
  for (const std::string& name : names) {
    auto canonical = known_server(site, name);
    if (!canonical) return tl::unexpected(canonical.error());
    out.push_back(std::move(*canonical));
  }
  return out;
}

tl::expected<std::vector<Note>, VerbError> documents(DbFile& db, std::string_view form,
                                                     const std::function<bool(const Note&)>& keep) {
  auto ids = db.ids_with_form(form);
  if (!ids) return failure(fmt::format("cannot read {}: {}", db.path().filename().string(), ids.error().message));
  std::vector<Note> out;
  for (uint32_t id : *ids) {
    auto note = db.load(id);
    // One unreadable note fails the whole search, as skipping it could hide a match and lead the
    // caller to add a duplicate.
    if (!note) return failure(fmt::format("cannot read {}: {}", db.path().filename().string(), note.error().message));
    // The form index alone is not enough: notes of other classes are filtered out before `keep`
    // sees them. The order of the IDs is kept, which settles the note write_document reuses.
    if (note->note_class == jurix::store::kClassDocument && keep(*note)) out.push_back(std::move(*note));
  }
  return out;
}

std::vector<std::string> values_of(const Note& note, std::string_view item) {
  // An item that exists but holds no text also gives an empty list, so callers cannot tell it from
  // an absent one.
  const jurix::store::Item* it = note.find(item);
  auto values = it ? jurix::store::text_values(*it) : std::nullopt;
  return values ? std::move(*values) : std::vector<std::string>();
}

Outcome write_document(const Site& site, DbFile& db, std::vector<jurix::store::Item> items,
                       std::vector<Note> replaced, const std::string& label) {
  const std::filesystem::path dir = site.env.data_dir;
  const auto key = [dir] { return jurix::store::SealKey::of(dir, true); };
  const std::string file = db.path().filename().string();
  Note note;
  const bool replacing = !replaced.empty();
  if (replacing) note = std::move(replaced.front());
  // The item list is replaced as a whole, not merged: an old item that is missing from the new
  // list is gone after the save.
  note.items = std::move(items);
  // Saving comes before removing, so a failed save leaves the other matches in place. If a removal
  // fails, the new content is already stored and the remaining duplicates stay.
  if (auto r = db.save(note, key); !r) return failure("cannot write " + file + ": " + r.error().message);
  // Starts at 1 because the first note was moved from and is the one just saved.
  for (size_t i = 1; i < replaced.size(); ++i)
    if (auto r = db.remove(replaced[i].id); !r) return failure("cannot write " + file + ": " + r.error().message);
  out(fmt::format("{} {} in {} (note {}).\n", replacing ? "Replaced" : "Added", label, file, note.id));
  return {};
}

}  // namespace jurixadm
