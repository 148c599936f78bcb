/*
 * Looks up identity-provider documents for two callers: one wants the configuration of a host, the
 * other the private key of a signer. Both open the catalogue, walk its documents with a lambda
 * that stops at the first match, and read the match from a captured variable. A catalogue that
 * does not exist counts as one without a match, while one that cannot be read is an error.
 */
#include "saml/catalogue.hpp"

#include <openssl/crypto.h>

#include "saml/codes.hpp"
#include "store/codes.hpp"
#include "store/env.hpp"
#include "store/jdb.hpp"
#include "store/paths.hpp"
#include "store/seal.hpp"
#include "text/lower_case.hpp"

namespace jurix::saml {
namespace {

// An item that is missing and one that does not read as text both give an empty list, so callers
// treat a malformed item as absent.
std::vector<std::string> values(const store::Note& note, std::string_view item) {
  const store::Item* it = note.find(item);
  if (!it) return {};
  auto v = store::text_values(*it);
  return v ? std::move(*v) : std::vector<std::string>{};
}

std::string first_value(const store::Note& note, std::string_view item) {
  auto v = values(note, item);
  return v.empty() ? std::string() : std::move(v.front());
}

// The environment is kept beside the database because signing_key needs its data directory to find
// the seal key.
struct Catalogue {
  store::Env env;
  std::shared_ptr<store::DbFile> db;
};

Result<Catalogue> open_catalogue() {
  Catalogue c{store::current_env(), nullptr};
  auto file = store::resolve_file(c.env, kCatalogueFile);
  if (!file) return fail(kCatalogue, file.error().message);
  auto db = store::DbFile::open(*file);
  if (!db) {
    // A status of its own, which both callers turn into their own "nothing found" answer.
    if (db.error().status == store::kDbNotFound) return fail(kNoIdpConfig, "there is no IdP catalogue");
    return fail(kCatalogue, db.error().message);
  }
  c.db = std::move(*db);
  return c;
}

// Every IdPConfig document in note ID order; `fn` answers true to stop.
template <class Fn>
Result<void> for_each_config(store::DbFile& db, Fn&& fn) {
  auto ids = db.ids_with_form(kForm);
  if (!ids) return fail(kCatalogue, ids.error().message);
  for (uint32_t id : *ids) {
    auto note = db.load(id);
    if (!note) {
      if (note.error().status == JERR_INVALID_NOTE) continue;  // removed meanwhile
      // Any other load error ends the walk, even if a later document would have matched.
      return fail(kCatalogue, note.error().message);
    }
    if (fn(*note)) break;
  }
  // Also reached when no document matched, so success alone says nothing about a match.
  return {};
}

}  // namespace

Result<std::optional<IdpEntry>> entry_for_host(std::string_view host) {
  auto cat = open_catalogue();
  if (!cat) {
    if (cat.error().status == kNoIdpConfig) return std::optional<IdpEntry>();
    return tl::unexpected(cat.error());
  }
  const std::string wanted = text::lower_case(host);
  std::optional<IdpEntry> found;
  auto walked = for_each_config(*cat->db, [&](const store::Note& n) {
    // The whole list is compared: the item must hold exactly one value, "1". A missing item or a
    // second value counts as not enabled.
    if (values(n, kItemState) != std::vector<std::string>{kEnabled}) return false;
    bool names_host = false;
    for (const std::string& h : values(n, kItemHosts)) names_host |= text::lower_case(h) == wanted;
    if (!names_host) return false;
    // A missing entity ID or certificate comes back empty in the entry and is no error here.
    found = IdpEntry{n.id, first_value(n, kItemProvider), first_value(n, kItemEntityId),
                     values(n, kItemCertificates)};
    return true;
  });
  if (!walked) return tl::unexpected(walked.error());
  return found;
}

Result<std::string> signing_key(std::string_view signer) {
  auto cat = open_catalogue();
  if (!cat) {
    if (cat.error().status == kNoIdpConfig) return fail(kNoSigner, cat.error().message);
    return tl::unexpected(cat.error());
  }
  std::optional<store::Item> sealed;
  auto walked = for_each_config(*cat->db, [&](const store::Note& n) {
    const store::Item* key = n.find(kItemSigningKey);
    // The enabled state is not consulted. A document without a company name reads as "", so an
    // empty signer matches it.
    if (!key || first_value(n, kItemCompany) != signer) return false;
    sealed = *key;
    return true;
  });
  if (!walked) return tl::unexpected(walked.error());
  if (!sealed) return fail(kNoSigner, "no IdP configuration holds a signing key for that signer name");
  // A key stored unsealed is refused, not used as it stands.
  if (!sealed->locked) return fail(kNoSigner, "the signing key is not sealed");
  auto seal = store::SealKey::of(cat->env.data_dir, false);
  if (!seal) return tl::unexpected(seal.error());
  auto pem = (*seal)->unseal(sealed->cipher, sealed->type);
  if (!pem) return fail(kNoSigner, pem.error().message);
  return pem;
}

}  // namespace jurix::saml
