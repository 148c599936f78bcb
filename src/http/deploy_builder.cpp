/*
 * Creates an organisation's deploy database from a template, fills it, and deletes it again when
 * filling fails. create_deploy_db owns the database and hands it to fill, which prepares the
 * template's contents, searches the directory for certificates, passes the IDs found to
 * copy_certificate and finishes with write_profile. The UNIDs of the copies are gathered along the
 * way and become the profile's trust links, so the copying has to come before the profile is
 * written. Errors are passed up as values, and the first one ends the build.
 */
#include "http/deploy_builder.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "japi/database.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "pelmar/pelmar.hpp"

namespace tovek::http::deploy_jdb {
namespace {

namespace db = japi::database;

constexpr std::string_view TEMPLATE = "pernames.jtp";
constexpr std::string_view COMPOSITE_APP_FORMULA = "($TITLE = {Jurix Contacts Application.xml})";
constexpr std::string_view PROFILE = "deployProfileNote";
// Tested on the ID itself, before any attempt to open the note: 0x80000123 is skipped, 0x00000123
// is opened.
constexpr uint32_t DELETED_NOTE = 0x80000000u;
// The one error code of open_note that skips a document; another code ends the whole build.
constexpr uint16_t INVALID_NOTE = 551;
constexpr uint16_t TIME_ITEM_FLAGS = 4;

std::string unid_text_of(const db::Note& note) {
  JOID oid{};
  jurix_note_info_get(note.handle(), JURIX_NOTE_INFO_OID, &oid);
  uint8_t unid[16];
  std::memcpy(unid, oid.bytes, sizeof unid);
  return japi::unid_to_text(unid);
}

// The certifiers of the organisation and the cross-certificates it issued. The organisation goes
// in as an escaped text constant, so no name can change what the search selects.
std::string certificate_formula(const std::string& org_constant) {
  // For Acme the constant stands for O=Acme. A certifier matches by its own name or by its issuer,
  // so both the organisation's certifier and those it issued are found; a cross-certificate
  // matches by issuer alone, which leaves out the ones others issued to the organisation.
  return "\n          ((Type = {Certifier}) & ((FullName = " + org_constant + ") | (IssuedBy = " + org_constant +
         ")))\n        | ((Type = {CrossCertificate}) & (IssuedBy = " + org_constant + "))\n    ";
}

JResult<void> change_acl(const db::Database& deploy) {
  JHANDLE handle = 0;
  if (auto read = japi::check(jurix_acl_read(deploy.handle(), &handle)); !read) return read;
  db::PlatformMemory acl(handle, true);
  // On failure the ACL is released when `acl` goes.
  if (auto updated = db::update_acl_entry(acl, std::nullopt, 2, std::nullopt, 2, nullptr, 0); !updated)
    return updated;
  return db::store_acl(deploy, std::move(acl));
}

JResult<void> delete_composite_app(const db::Database& deploy) {
  auto formula = db::compile_formula(COMPOSITE_APP_FORMULA);
  if (!formula) return make_unexpected(std::move(formula.error()));
  auto table = db::search_database(deploy, std::move(*formula), std::nullopt, 0, JURIX_NOTE_CLASS_ALL);
  if (!table) return make_unexpected(std::move(table.error()));
  const uint32_t count = jurix_idtable_count(table->handle());
  // A template without the composite application is an error here, not a no-op: fill stops and
  // create_deploy_db deletes the new database.
  if (count == 0) return make_unexpected(JurixError{0, 0, "Found no composite app to delete."});
  TLOG_TRACE(LOG_TARGET, "Found {} composite app to delete.", count);
  db::IdTableIter it(*table);
  while (auto id = it.next())
    if (JSTATUS s = jurix_note_delete(deploy.handle(), *id, 0x10000200))
      return make_unexpected(JurixError::from_status(s).with_message("Error deleting note."));
  return {};
}

// Copies one certificate document into the deploy database; answers the copy's UNID text, or none
// for a document that is skipped.
JResult<std::optional<std::string>> copy_certificate(const db::Database& directory, const db::Database& deploy,
                                                     uint32_t id) {
  if (id & DELETED_NOTE) {
    TLOG_TRACE(LOG_TARGET, "Skipping deleted note {}", id);
    return std::optional<std::string>();
  }
  auto source = db::open_note(directory, id, 0);
  if (!source) {
    if (source.error().code != INVALID_NOTE) return make_unexpected(std::move(source.error()));
    TLOG_TRACE(LOG_TARGET, "Skipping invalid note {}", id);
    return std::optional<std::string>();
  }
  auto copy = db::create_note(*source, deploy);
  if (!copy) return make_unexpected(std::move(copy.error()));
  // The copy starts out from the source note and the time is appended below, so an item of this
  // name is removed first; otherwise the copy could hold two.
  if (auto r = db::delete_item(*copy, "ServerCopyModTime"); !r) return make_unexpected(std::move(r.error()));
  JTIME modified{};
  jurix_note_info_get(source->handle(), JURIX_NOTE_INFO_MODIFIED, &modified);
  if (auto r = db::append_time_item(*copy, "ServerCopyModTime", TIME_ITEM_FLAGS, modified.bytes); !r)
    return make_unexpected(std::move(r.error()));
  const std::string source_unid = unid_text_of(*source);
  if (auto r = db::set_text_item_utflagged(*copy, "ServerCopyUnid", source_unid); !r)
    return make_unexpected(std::move(r.error()));
  // The items set above have to be in place before this, as it writes the copy out; the UNID is
  // read afterwards, from the updated note.
  if (auto r = japi::check(jurix_note_update(copy->handle(), 0)); !r) return make_unexpected(std::move(r.error()));
  std::string copy_unid = unid_text_of(*copy);
  TLOG_TRACE(LOG_TARGET, "Source note UNID: {}", source_unid);
  TLOG_TRACE(LOG_TARGET, "Copied note UNID: {}", copy_unid);
  copy->close();
  source->close();
  return std::optional<std::string>(std::move(copy_unid));
}

JResult<void> write_profile(const db::Note& profile, const std::vector<std::string>& trust_links) {
  // Every copy is a trust link: the list keeps them all, as the web client needs each certifier.
  if (!trust_links.empty())
    if (auto r = db::set_text_list_item(profile, "$TrustLinkIds", trust_links); !r) return r;
  JTIME now{};
  jurix_time_now(&now);
  if (auto r = db::delete_item(profile, "$dtLinksUpdate"); !r) return r;
  if (auto r = db::append_time_item(profile, "$dtLinksUpdate", TIME_ITEM_FLAGS, now.bytes); !r) return r;
  const bool scope = config::get_string("oidc:federated_login:vault_scope").has_value();
  const bool aud = config::get_string("oidc:federated_login:vault_aud").has_value();
  // Exactly one of the two switches is set. Both settings must be present for EnableBearerAuth;
  // with a scope but no aud, or with neither, the profile gets EnableTFL. Only presence counts
  // here, not the values.
  if (auto r = db::set_number_item(profile, scope && aud ? "EnableBearerAuth" : "EnableTFL", 1.0); !r) return r;
  if (auto r = db::set_number_item(profile, "ForceDeletes", 1.0); !r) return r;
  return japi::check(jurix_note_update(profile.handle(), 0));
}

// Everything after the creation; every handle opened here is closed when it returns (the
// directory last).
JResult<void> fill(const db::Database& deploy, std::string_view organisation, const std::string& org_constant) {
  if (auto r = db::set_database_title(deploy, "Deploy DB"); !r) return r;
  if (auto r = change_acl(deploy); !r) return r;
  if (auto r = delete_composite_app(deploy); !r) return r;

  // Declared ahead of the formula, the table and the profile, because C++ destroys locals in
  // reverse order: on an early return those go first.
  auto directory = pelmar::open_directory();
  if (!directory) return make_unexpected(std::move(directory.error()));
  const std::string formula_text = certificate_formula(org_constant);
  TLOG_TRACE(LOG_TARGET, "Certificate search formula: {}", formula_text);
  auto formula = db::compile_formula(formula_text);
  if (!formula) return make_unexpected(std::move(formula.error()));
  auto table = db::search_database(*directory, std::move(*formula), std::nullopt, 0, JURIX_NOTE_CLASS_DOCUMENT);
  if (!table) return make_unexpected(std::move(table.error()));
  const uint32_t count = jurix_idtable_count(table->handle());
  // Counts what the search found, before copy_certificate skips anything. Five IDs of which one is
  // deleted and one invalid pass here and yield three trust links.
  if (count == 0)
    return make_unexpected(JurixError{0, 0,
                                      "Found no certificates in " + directory->path() + " to copy for org: " +
                                          std::string(organisation) + "."});
  TLOG_TRACE(LOG_TARGET, "Found {} certificates to copy.", count);

  auto profile = db::open_profile_note(deploy, PROFILE, std::nullopt);
  if (!profile) return make_unexpected(std::move(profile.error()));
  // write_profile leaves this item alone when there are no links, so a list already in the profile
  // has to go here.
  if (auto r = db::delete_item(*profile, "$TrustLinkIds"); !r) return r;
  std::vector<std::string> trust_links;
  db::IdTableIter it(*table);
  while (auto id = it.next()) {
    auto copied = copy_certificate(*directory, deploy, *id);
    if (!copied) return make_unexpected(std::move(copied.error()));
    if (*copied) trust_links.push_back(std::move(**copied));
  }
  table->free();
  TLOG_TRACE(LOG_TARGET, "Copied {} documents to {}", trust_links.size(), deploy.debug());
  if (auto r = write_profile(*profile, trust_links); !r) return r;
  profile->close();
  return {};
}

}  // namespace

JResult<void> create_deploy_db(std::string_view organisation, std::string_view path) {
  auto org_constant = db::formula_text_constant("O=" + std::string(organisation));
  if (!org_constant)
    return make_unexpected(JurixError{0, 0, "The organisation name holds control characters."});
  auto created = db::create_database_from_template(TEMPLATE, path, 0x7FFE, 0, 0x840000);
  if (!created) return make_unexpected(std::move(created.error()));
  db::Database deploy = std::move(*created);
  // From here on the database exists, so the remaining steps are gathered in fill and a failure in
  // one of them is answered with a deletion. If the deletion fails as well, its error is returned
  // in place of the build's.
  if (auto built = fill(deploy, organisation, *org_constant); !built) {
    if (auto deleted = db::delete_database(std::move(deploy)); !deleted) return deleted;
    return built;
  }
  // Closed before returning, as build_org_file renames the file right after a success.
  db::close_database(std::move(deploy));
  return {};
}

}  // namespace tovek::http::deploy_jdb
