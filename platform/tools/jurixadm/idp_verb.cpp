// `idp add`: an identity-provider configuration of the catalogue idpcat.jdb, for the host names it
// serves. The document carries what the task reads (hosts, state, signer name, this server's base
// address, the IdP's single sign-on and logout addresses) and what the SAML services need besides:
// the IdP's entity ID and signing certificates, and this server's signing key, sealed.
//
// One signer name signs with one key: the services find the key by the name the task hands them,
// so a second configuration of the same name must bring the same key.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "documents.hpp"
#include "options.hpp"
#include "pem.hpp"
#include "saml/address.hpp"
#include "saml/catalogue.hpp"
#include "sec/objects.hpp"
#include "store/codes.hpp"
#include "store/item.hpp"
#include "store/seal.hpp"
#include "text/lower_case.hpp"

namespace jurixadm {
namespace {

namespace saml = jurix::saml;
using jurix::store::make_text;
using jurix::store::make_text_list;
using jurix::store::Note;

constexpr std::string_view kUsage =
    "jurixadm idp add --host HOST... --provider-id URL --sso URL [--slo URL] [--company NAME] "
    "--entity-id ID --idp-cert FILE --sp-key FILE [--disable]";
// The server reads each of its items into 2000 bytes, the last for the NUL.
constexpr size_t kMaxItemBytes = 1999;
constexpr size_t kMaxHostBytes = 255;

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A host name, or an IPv6 literal in brackets: what a browser can send as the Host of a request.
Outcome check_host(const std::string& h) {
  if (auto ok = check_text("--host", h, kMaxHostBytes); !ok) return ok;
  bool ok = !h.empty();
  if (ok && h.front() == '[') {
    ok = h.size() > 2 && h.back() == ']' &&
         h.find_first_not_of("0123456789abcdefABCDEF:.", 1) == h.size() - 1;
  } else {
    for (char c : h) ok &= host_char(c);
  }
  if (!ok) return failure(fmt::format("--host '{}' is not a host name", h));
  return {};
}

// An absolute http or https address that the server reads as written (saml/address.hpp). A base
// address (this server's provider id) is followed by "/names.jdb?..." wherever it is used, so it
// may have a path but no query, fragment or final '/'.
Outcome check_url(std::string_view option, const std::string& url, bool base) {
  if (auto ok = check_text(option, url, kMaxItemBytes); !ok) return ok;
  if (auto fault = saml::address_fault(url))
    return failure(fmt::format("{} '{}' is not an absolute http or https address: {}", option, url, *fault));
  if (base && (url.find_first_of("?#") != std::string::npos || url.back() == '/'))
    return failure(fmt::format("{} '{}' must be this server's base address (scheme, host and port) without a "
                               "query or a final '/'",
                               option, url));
  return {};
}

tl::expected<jurix::sec::Pkey, VerbError> read_signing_key(const std::string& path) {
  FileText text;
  if (auto r = read_pem_file("--sp-key", path, text); !r) return tl::unexpected(r.error());
  auto key = jurix::sec::load_private_key(text.bytes);
  if (!key) return failure(fmt::format("--sp-key {}: {}", path, key.error().message));
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA)
    return failure(fmt::format("--sp-key {}: requests are signed with RSA-SHA256, so the key must be an RSA key", path));
  return std::move(*key);
}

// Another configuration's key of the same signer name must be this key.
Outcome check_same_signer(const Site& site, const std::vector<Note>& others, const std::string& company,
                          EVP_PKEY* key) {
  for (const Note& n : others) {
    const jurix::store::Item* item = n.find(saml::kItemSigningKey);
    if (!item || !item->locked || values_of(n, saml::kItemCompany) != std::vector<std::string>{company}) continue;
    auto seal = jurix::store::SealKey::of(site.env.data_dir, false);
    if (!seal) return failure(seal.error().message);
    auto pem = (*seal)->unseal(item->cipher, item->type);
    if (!pem) return failure(fmt::format("cannot read the signing key of note {}: {}", n.id, pem.error().message));
    auto theirs = jurix::sec::load_private_key(*pem);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!theirs || EVP_PKEY_eq(theirs->get(), key) != 1)
      return failure(fmt::format("the signer name '{}' already signs with another key (note {}); give the same "
                                 "--sp-key or another --company",
                                 company, n.id));
  }
  return {};
}

Outcome idp_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {
      {"host", OptionSpec::kList},     {"provider-id", OptionSpec::kValue}, {"sso", OptionSpec::kValue},
      {"slo", OptionSpec::kValue},     {"company", OptionSpec::kValue},     {"entity-id", OptionSpec::kValue},
      {"idp-cert", OptionSpec::kValue}, {"sp-key", OptionSpec::kValue},     {"disable", OptionSpec::kFlag}};
  auto o = parse_options(words, kSpecs, kUsage);
  if (!o) return tl::unexpected(o.error());
  if (!o->positional.empty())
    return usage_error(fmt::format("idp add takes no '{}' (usage: {})", o->positional[0], kUsage));
  auto hosts = required_list(*o, "host", kUsage);
  if (!hosts) return tl::unexpected(hosts.error());
  auto provider = required(*o, "provider-id", kUsage);
  if (!provider) return tl::unexpected(provider.error());
  auto sso = required(*o, "sso", kUsage);
  if (!sso) return tl::unexpected(sso.error());
  auto entity = required(*o, "entity-id", kUsage);
  if (!entity) return tl::unexpected(entity.error());
  auto cert_file = required(*o, "idp-cert", kUsage);
  if (!cert_file) return tl::unexpected(cert_file.error());
  auto key_file = required(*o, "sp-key", kUsage);
  if (!key_file) return tl::unexpected(key_file.error());
  const std::string company = o->value("company") ? *o->value("company") : std::string();
  const bool enabled = !o->has("disable");

  std::set<std::string> host_set;
  for (const std::string& h : *hosts) {
    if (auto ok = check_host(h); !ok) return ok;
    host_set.insert(jurix::text::lower_case(h));
  }
  if (auto ok = check_url("--provider-id", *provider, true); !ok) return ok;
  if (auto ok = check_url("--sso", *sso, false); !ok) return ok;
  if (const std::string* slo = o->value("slo"))
    if (auto ok = check_url("--slo", *slo, false); !ok) return ok;
  if (auto ok = check_text("--company", company, kMaxItemBytes); !ok) return ok;
  if (auto ok = check_text("--entity-id", *entity); !ok) return ok;
  if (entity->empty()) return failure("--entity-id is empty");

  auto certs = read_certificates("--idp-cert", *cert_file);
  if (!certs) return tl::unexpected(certs.error());
  for (const Cert& c : certs->certs)
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(c.get())) != EVP_PKEY_RSA)
      return failure(fmt::format("--idp-cert {}: the IdP's responses are checked as RSA-SHA256 signatures, so "
                                 "every certificate must hold an RSA key",
                                 *cert_file));
  auto key = read_signing_key(*key_file);
  if (!key) return tl::unexpected(key.error());
  auto key_pem = jurix::sec::private_key_pem(key->get());
  if (!key_pem) return failure(fmt::format("--sp-key {}: {}", *key_file, key_pem.error().message));
  FileText sealed_pem{std::move(*key_pem)};

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto db = open_idp_catalogue(*site);
  if (!db) return tl::unexpected(db.error());
  std::vector<Note> same, others;
  auto all = documents(**db, saml::kForm, [](const Note&) { return true; });
  if (!all) return tl::unexpected(all.error());
  for (Note& n : *all) {
    std::set<std::string> theirs;
    for (const std::string& h : values_of(n, saml::kItemHosts)) theirs.insert(jurix::text::lower_case(h));
    if (theirs == host_set) {
      same.push_back(std::move(n));
      continue;
    }
    // Two enabled configurations for one host leave the server to pick the first it finds: say so.
    if (enabled && values_of(n, saml::kItemState) == std::vector<std::string>{saml::kEnabled})
      for (const std::string& h : theirs)
        if (host_set.count(h))
          std::fprintf(stderr,
                       "jurixadm: note: the host %s is also served by the enabled IdP configuration note %u; "
                       "the server uses the first configuration it finds\n",
                       h.c_str(), static_cast<unsigned>(n.id));
    others.push_back(std::move(n));
  }
  if (auto ok = check_same_signer(*site, others, company, key->get()); !ok) return ok;

  std::vector<jurix::store::Item> items = {make_text("Form", saml::kForm),
                                           make_text(saml::kItemState, enabled ? saml::kEnabled : "0"),
                                           make_text_list(saml::kItemHosts, *hosts),
                                           make_text(saml::kItemCompany, company),
                                           make_text(saml::kItemProvider, *provider),
                                           make_text(saml::kItemSso, *sso)};
  if (const std::string* slo = o->value("slo")) items.push_back(make_text(saml::kItemSlo, *slo));
  items.push_back(make_text(saml::kItemEntityId, *entity));
  items.push_back(make_text_list(saml::kItemCertificates, certs->pems));
  items.push_back(make_text(saml::kItemSigningKey, sealed_pem.bytes, jurix::store::kFlagSealed));
  std::string label = "the IdPConfig document for";
  for (const std::string& h : *hosts) label += " " + h;
  return write_document(*site, **db, std::move(items), std::move(same), label);
}

}  // namespace

Outcome verb_idp(const Args& args) {
  if (asks_for_help(args)) return show_usage(kUsage);
  if (args.empty() || args[0] != "add") return usage_error(fmt::format("idp what? (usage: {})", kUsage));
  return idp_add(Args(args.begin() + 1, args.end()));
}

}  // namespace jurixadm
