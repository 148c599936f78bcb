/*
 * Creates the first databases of a data directory, each from an info record, an access list and
 * its starting notes. The public functions only put these together; make does the writing and
 * removes the files again when a note cannot be saved, so the next run does not take a half-filled
 * database for a finished one.
 */
#include "store/seed.hpp"

#include <system_error>

#include "store/codes.hpp"
#include "store/jdb.hpp"
#include "store/paths.hpp"

namespace jurix::store {

namespace {

// Makes the database with its notes; a file that exists is kept as it is.
Result<void> make(const std::filesystem::path& file, DbInfo info, std::vector<AclEntry> acl,
                  std::vector<Note> notes) {
  // The overload with an error code does not throw. A failed check counts as "not there", and
  // create then reports the trouble.
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return {};
  auto db = DbFile::create(file, std::move(info), acl);
  // The file may appear between the check and this call; kDbExists then counts as success, like a
  // file found earlier.
  if (!db) return db.error().status == kDbExists ? Result<void>() : Result<void>(tl::unexpected(db.error()));
  for (auto& n : notes) {
    if (auto r = (*db)->save(n, {}); !r) {
      // The database is closed before its files are removed.
      db->reset();
      (void)DbFile::remove_files(file);
      return r;
    }
  }
  return {};
}

Note note_of(uint16_t note_class, std::vector<Item> items) {
  Note n;
  n.note_class = note_class;
  n.items = std::move(items);
  return n;
}

}  // namespace

Result<void> make_directory_db(const std::filesystem::path& data_dir, const std::string& server_name,
                               const std::string& net_address) {
  std::vector<Item> server{make_text("Form", "Server"), make_text_list("ServerName", {server_name})};
  // Without an address the item is left out, not stored empty.
  if (!net_address.empty()) server.push_back(make_text("NetAddress", net_address));
  DbInfo info;
  info.title = "Directory";
  return make(data_dir / kDirectoryFile, info, {{kDefaultAclEntry, kReader, 0}, {server_name, kManager, 0}},
              {note_of(kClassDocument, std::move(server))});
}

Result<void> make_idp_catalogue(const std::filesystem::path& data_dir) {
  DbInfo info;
  info.title = "Identity Provider Catalogue";
  return make(data_dir / "idpcat.jdb", info, {{kDefaultAclEntry, kReader, 0}},
              {note_of(kClassView, {make_text_list("$TITLE", {"($IdPConfigs)"}),
                                    make_text("$Formula", "Form = {IdPConfig}")})});
}

Result<void> make_deploy_template(const std::filesystem::path& data_dir) {
  DbInfo info;
  info.title = "Contacts Template";
  info.is_template = true;
  info.template_name = "pernames";
  return make(data_dir / "pernames.jtp", info, {{kDefaultAclEntry, kManager, 0}},
              {note_of(kClassDesign, {make_text("$TITLE", "Jurix Contacts Application.xml")})});
}

}  // namespace jurix::store
