/*
 * Turns a configuration and a stamp into a signed redirect address. The two build functions write
 * the XML, log it and pass it to signed_redirect, which compresses, encodes, signs and attaches it
 * in that order. The first step that fails ends the chain, and the caller gets its error.
 */
#include "japi/saml/requests.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "japi/saml/deflate.hpp"
#include "japi/saml/sign.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/base64.hpp"
#include "util/form_urlencoded.hpp"
#include "web/url.hpp"

namespace tovek::japi::saml {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t ID_CHARS = 32;
constexpr std::size_t LOG_PIECE = 100;
constexpr const char* NS_PROTOCOL = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* NS_ASSERTION = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr const char* POST_BINDING = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
constexpr const char* UNSPECIFIED = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";

uint32_t random_u32() {
  uint32_t v = 0;
  // RAND_bytes returns 1 on success; with any other result v may hold no random bits, and IDs made
  // from it could be guessed.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) fatal("The random source failed.");
  return v;
}

// The root element of both requests, with the attributes in their fixed order.
std::string request_xml(std::string_view root, const SamlConfig& config, std::string_view consumer_path,
                        std::string_view destination, const RequestStamp& stamp, std::string_view inner) {
  // Escaped once and used twice, as the start of the consumer address and as the Issuer text. The
  // path, the stamp and `inner` go in as they are, so callers must pass them ready for XML.
  const std::string provider = xml_escape(config.provider_id);
  return fmt::format(
      "<samlp:{0} AssertionConsumerServiceURL=\"{1}{2}\" Destination=\"{3}\" ID=\"{4}\" IssueInstant=\"{5}\" "
      "ProtocolBinding=\"{6}\" Version=\"2.0\" xmlns:samlp=\"{7}\"><saml:Issuer xmlns:saml=\"{8}\">{1}</saml:Issuer>"
      "{9}</samlp:{0}>",
      root, provider, consumer_path, xml_escape(destination), stamp.id, stamp.instant, POST_BINDING, NS_PROTOCOL,
      NS_ASSERTION, inner);
}

}  // namespace

RequestStamp new_stamp(std::chrono::system_clock::time_point now, const std::function<uint32_t()>& random) {
  RequestStamp s;
  // An XML ID may not begin with a digit, which the random part can.
  s.id = "_";
  while (s.id.size() < ID_CHARS + 1) {
    // Six bits give 0 to 63 but the alphabet ends at 61, so 62 and 63 are drawn again; wrapping
    // them round would favour A and B. 0x08000000 gives 2, a C, while 0xF8000000 gives 62 and is
    // dropped.
    const uint32_t index = (random ? random() : random_u32()) >> 26;  // the top 6 bits
    if (index < ALPHABET.size()) s.id += ALPHABET[index];
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Fills the local tm, not a shared static one, so threads do not disturb each other.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  s.instant = buf;
  return s;
}

std::string xml_escape(std::string_view text) { return text::escape_markup(text, text::Markup::Xml); }

std::string authn_request_xml(const SamlConfig& config, const RequestStamp& stamp) {
  return request_xml("AuthnRequest", config, "/names.jdb?SAMLLogin", config.sso_url, stamp, "");
}

std::string logout_request_xml(const SamlConfig& config, std::string_view destination,
                               const std::optional<std::string>& name_id, const RequestStamp& stamp) {
  std::string inner;
  // A name that is present but empty still writes a NameID element.
  if (name_id)
    inner = fmt::format("<saml:NameID xmlns:saml=\"{}\" Format=\"{}\">{}</saml:NameID>", NS_ASSERTION, UNSPECIFIED,
                        xml_escape(*name_id));
  return request_xml("LogoutRequest", config, "/names.jdb?SAMLLogout", destination, stamp, inner);
}

JResult<std::string> signed_redirect(std::string_view destination, std::string_view xml,
                                     std::optional<std::string_view> relay_state, std::string_view signer) {
  auto compressed = deflate_raw(xml);
  if (!compressed) return make_unexpected(compressed.error());
  const std::string request = base64::encode(*compressed);
  // An empty relay state is still sent; only an absent one is left out. SigAlg has to be in the
  // query before signing, because the signature covers it.
  std::string query = relay_state ? form_urlencode({{"SAMLRequest", request}, {"RelayState", *relay_state},
                                                    {"SigAlg", RSA_SHA256}})
                                  : form_urlencode({{"SAMLRequest", request}, {"SigAlg", RSA_SHA256}});
  auto signature = sign_authn_request(query, signer);
  if (!signature) return make_unexpected(signature.error());
  // The signature is encoded on its own and appended, which leaves the signed bytes untouched.
  query += '&';
  query += form_urlencode({{"Signature", *signature}});
  auto url = web::parse_uri(destination);
  if (!url)
    return make_unexpected(JurixError{}.with_message(fmt::format("The address {} does not parse.", destination)));
  // The query is already percent-encoded; the setter for plain text would encode its percent signs
  // again.
  url->set_encoded_query(query);
  return std::string(url->buffer());
}

JResult<std::string> build_authn_redirect(const SamlConfig& config, std::optional<std::string_view> relay_state,
                                          const RequestStamp& stamp) {
  const std::string xml = authn_request_xml(config, stamp);
  log_in_pieces("req: ", xml);
  auto url = signed_redirect(config.sso_url, xml, relay_state, config.company_name);
  if (url) log_in_pieces("redir: ", *url);
  return url;
}

JResult<std::string> build_logout_redirect(const SamlConfig& config, std::optional<std::string> name_id,
                                           const RequestStamp& stamp) {
  // This one address goes into both the Destination attribute and the redirect, so the two agree.
  const std::string& destination = config.slo_url ? *config.slo_url : config.sso_url;
  const std::string xml = logout_request_xml(config, destination, name_id, stamp);
  log_in_pieces("req: ", xml);
  auto url = signed_redirect(destination, xml, std::nullopt, config.company_name);
  if (url) log_in_pieces("redir: ", *url);
  return url;
}

std::vector<std::string> log_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t chars = LOG_PIECE;
  for (std::size_t i = 0; i < text.size();) {
    // The count starts full, so the first character opens the first piece: 250 ASCII characters
    // give pieces of 100, 100 and 50.
    if (chars == LOG_PIECE) {
      out.emplace_back();
      chars = 0;
    }
    // The length of the character at i; a byte that starts none counts as one.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A text cut off inside its last character keeps the bytes it has, and i lands exactly on the
    // end.
    n = std::min(n, text.size() - i);
    out.back().append(text.substr(i, n));
    i += n;
    ++chars;
  }
  return out;
}

void log_in_pieces(std::string_view head, std::string_view text) {
  // Checked first so that the text is not cut up when nothing would be logged.
  if (log::enabled(log::Level::Debug, LOG_TARGET))
    log::emit_block(log::Level::Debug, LOG_TARGET, head, log_pieces(text));
}

}  // namespace tovek::japi::saml
