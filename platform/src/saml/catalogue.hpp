#pragma once
// The identity-provider catalogue idpcat.jdb as the SAML services read it. The task reads the
// same IdPConfig documents for its requests; the services add what only they need: the IdP's
// entity ID and signing certificates (to check responses) and this server's signing key (to sign
// requests). jurixadm's `idp add` writes all of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jurix::saml {

inline constexpr const char* kCatalogueFile = "idpcat.jdb";
inline constexpr const char* kForm = "IdPConfig";
// Items the task reads.
inline constexpr const char* kItemState = "IdPState";          // "1": enabled
inline constexpr const char* kItemHosts = "IdPHostname";       // the host names served
inline constexpr const char* kItemCompany = "CompanyName";     // the signer name of requests
inline constexpr const char* kItemProvider = "IdPProviderID";  // this server's base address
inline constexpr const char* kItemSso = "SingleSignOnServiceURL";
inline constexpr const char* kItemSlo = "SAMLSloUrl";
// Items only the services read.
inline constexpr const char* kItemEntityId = "IdPEntityID";        // the IdP's Issuer
inline constexpr const char* kItemCertificates = "IdPCertificate"; // PEM certificates of the IdP
inline constexpr const char* kItemSigningKey = "SigningKey";       // sealed PEM key of this server
inline constexpr const char* kEnabled = "1";

// Where responses for a host are posted: the provider id followed by this path.
inline constexpr const char* kConsumerPath = "/names.jdb?SAMLLogin";

struct IdpEntry {
  uint32_t note_id = 0;
  std::string provider_id;
  std::string entity_id;
  std::vector<std::string> certificates;
};

// The enabled configuration that names `host` (compared without regard to case), the one with
// the lowest note ID when several do; none when no configuration names it.
Result<std::optional<IdpEntry>> entry_for_host(std::string_view host);

// The PEM private key with which `signer` (a CompanyName, compared exactly; it may be empty)
// signs. jurixadm keeps one key per signer name, so any configuration of that name gives it.
Result<std::string> signing_key(std::string_view signer);

}  // namespace jurix::saml
