#pragma once
// Enveloped XML signatures as SAML identity providers make them: RSA-SHA256 over the exclusive
// canonical form of exactly one element, which the signature sits in and names by its ID.

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jurix::saml::dsig {

// Initialises the XML security library once per process (verify_enveloped does it too).
Result<void> init();

// True when `signature`, a child of `element` whose registered ID is `id`, is an enveloped
// RSA-SHA256 signature over that element alone and verifies with the key of one of the PEM
// certificates. A key or certificate inside the signature is never used. The signature's form is
// checked before anything is computed: one reference "#id", only the enveloped and exclusive
// canonical transforms, SHA-256 digests; anything else answers false.
Result<bool> verify_enveloped(xmlNode* signature, xmlNode* element, std::string_view id,
                              const std::vector<std::string>& certificates);

}  // namespace jurix::saml::dsig
