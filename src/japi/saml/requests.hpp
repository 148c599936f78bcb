#pragma once
// The SAML requests this server sends in the HTTP-Redirect binding: the authentication request of
// the login and the logout request. Each is one line of XML, compressed with raw DEFLATE, base64
// encoded, put into the identity provider's address with its signature algorithm, and signed by
// the platform over exactly the query bytes that precede the Signature parameter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "japi/japi.hpp"
#include "japi/saml/saml_config.hpp"

namespace tovek::japi::saml {

inline constexpr std::string_view RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// What makes each request unique: its ID and the time it was issued.
struct RequestStamp {
  std::string id;       // "_" and 32 characters of A-Z a-z 0-9
  std::string instant;  // RFC 3339 in UTC, whole seconds: 2024-05-06T07:08:09Z
};
// A stamp from the cryptographic random source and the clock; `random` may stand in for the
// source (each call one 32-bit value).
RequestStamp new_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                       const std::function<uint32_t()>& random = {});

// `text` with '&', '<', '>' and '"' written as references, for XML text and attribute values.
std::string xml_escape(std::string_view text);

std::string authn_request_xml(const SamlConfig& config, const RequestStamp& stamp);
// Without a NameID the request names nobody (a session that did not start with SAML).
std::string logout_request_xml(const SamlConfig& config, std::string_view destination,
                               const std::optional<std::string>& name_id, const RequestStamp& stamp);

// `destination` with its query replaced by the signed query of `xml` (SAMLRequest, RelayState when
// given, SigAlg, then Signature); its fragment stays.
JResult<std::string> signed_redirect(std::string_view destination, std::string_view xml,
                                     std::optional<std::string_view> relay_state, std::string_view signer);

// The login's redirect to the single sign-on address; the relay state is the return URL of the
// query, when it has one (an empty one included).
JResult<std::string> build_authn_redirect(const SamlConfig& config, std::optional<std::string_view> relay_state,
                                          const RequestStamp& stamp = new_stamp());
// The logout's redirect to the single logout address (the single sign-on address without one).
JResult<std::string> build_logout_redirect(const SamlConfig& config, std::optional<std::string> name_id,
                                           const RequestStamp& stamp = new_stamp());

// A text for the log: pieces of 100 characters (code points); an empty text gives none.
std::vector<std::string> log_pieces(std::string_view text);
// Logs at DEBUG `head`, a line feed and the pieces of `text` joined by line feeds, when DEBUG is on.
void log_in_pieces(std::string_view head, std::string_view text);

}  // namespace tovek::japi::saml
