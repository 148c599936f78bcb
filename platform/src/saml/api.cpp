// The C entry points of the SAML services: response validation, assertion fields, and the
// signature of HTTP-Redirect binding messages.

#include <chrono>
#include <cstring>
#include <string>

#include "core/charset.hpp"
#include "core/handles.hpp"
#include "core/status.hpp"
#include "names/env.hpp"
#include "process/runtime.hpp"
#include "saml/catalogue.hpp"
#include "saml/codes.hpp"
#include "saml/replay.hpp"
#include "saml/response.hpp"
#include "saml/sign.hpp"
#include "sec/objects.hpp"

namespace {

using namespace jurix;

// The constructor of this namespace-scope object does the registering, so no entry point has to.
// Each status in codes.hpp has a row here; a status added there needs one too.
const StatusRegistrar kSamlStatuses("saml", {
    {saml::kNoIdpConfig, "No enabled IdP configuration names the host"},
    {saml::kBadIdpConfig, "The IdP configuration has no entity ID or no signing certificate"},
    {saml::kNotXml, "The SAML response is empty, too large or not well-formed XML"},
    {saml::kDoctype, "The SAML response holds a document type declaration"},
    {saml::kStructure, "The SAML response is not one Response holding exactly one Assertion"},
    {saml::kSignature, "The SAML response is not signed by the IdP"},
    {saml::kIssuer, "The SAML response is not issued by the configured IdP"},
    {saml::kAudience, "The SAML assertion is meant for another audience"},
    {saml::kDestination, "The SAML response is addressed to another consumer"},
    {saml::kTimeWindow, "The SAML assertion is not valid at this time"},
    {saml::kStatus, "The IdP answered with a status other than Success"},
    {saml::kReplay, "The SAML assertion was presented before"},
    {saml::kUnknownField, "Unknown SAML assertion field"},
    {saml::kNoSigner, "No signing key for the signer name"},
    {saml::kSignFailed, "The signature could not be made"},
    {saml::kCatalogue, "The IdP catalogue cannot be read"},
    {saml::kReplayFull, "Too many unexpired SAML assertions to remember another"},
    {saml::kReplayStore, "The store of used SAML assertions cannot be used"},
});

// A validated assertion; its handle is the 64-bit JASSERTION widened from the table's 32 bits.
struct Assertion : HandleObject {
  static constexpr int kKind = JURIX_KIND_ASSERTION;
  explicit Assertion(std::string n) : name_id(std::move(n)) {}
  std::string name_id;  // UTF-8
};

// Wall-clock time, not a steady clock: expiry times are stored on disk and compared again after a
// restart or by another process.
int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the refusals in order: configuration for the host, checks of the response, then the record
// of used assertions. One `now` serves both the checks and the record, so the two cannot disagree
// about whether an assertion has expired.
Result<std::string> validate(std::string_view response, const std::string& host) {
  auto idp = saml::entry_for_host(host);
  // Two different outcomes: an error means the catalogue could not be read, an empty optional
  // means that no enabled configuration names the host.
  if (!idp) return tl::unexpected(idp.error());
  if (!*idp) return fail(saml::kNoIdpConfig);
  const int64_t now = now_micros();
  auto checked = saml::check_response(response, **idp, now);
  if (!checked) return tl::unexpected(checked.error());
  // Checked last, so that a response refused for another reason uses up nothing.
  auto fresh = saml::remember_once(names::env::data_dir(), (*idp)->entity_id + '\n' + checked->assertion_id,
                                   checked->expires, now);
  if (!fresh) return tl::unexpected(fresh.error());
  return std::move(checked->name_id);
}

}  // namespace

// The result is zeroed before anything else can fail, so a caller that ignores the status holds 0
// and not a stale handle. The two unnamed parameters have no effect.
JSTATUS jurix_saml_validate_response(const uint8_t* response, uint32_t length, uint32_t, const char* host,
                                     uint32_t, JASSERTION* assertion, uint32_t context) {
  if (!assertion) return JERR_BAD_ARGUMENT;
  *assertion = 0;
  if (JSTATUS f = names::env::fault("jurix_saml_validate_response")) return f;
  // A null response is accepted with length 0 and goes on to validation as an empty view, to be
  // refused there with a SAML status.
  if ((!response && length) || !host) return JERR_BAD_ARGUMENT;
  // The context only has to be a live handle of the right type; nothing is read from it.
  if (!handles().get<sec::IdpContext>(context)) return JERR_BAD_HANDLE;
  auto name_id = validate(std::string_view(reinterpret_cast<const char*>(response), length),
                          charset::arg_to_utf8(host));
  if (!name_id) {
    const CoreError& e = name_id.error();
    // The reason in full for the administrator; never the response itself.
    console_line("SAML response refused: " + status_text(e.status) + (e.message.empty() ? "" : ": " + e.message));
    return e.status;
  }
  const JHANDLE h = handles().insert(std::make_shared<Assertion>(std::move(*name_id)));
  // The assertion is already recorded as used at this point, so presenting the same response again
  // after this failure answers kReplay until the record expires.
  if (h == 0) return JERR_NO_MEMORY;
  *assertion = h;
  return 0;
}

// The field is copied without a terminating zero; *length is the only measure of it and stays 0 on
// every failure after the first check.
JSTATUS jurix_saml_assertion_field(JASSERTION assertion, uint16_t field, uint32_t max, char* buf,
                                   uint32_t* length) {
  if (!length) return JERR_BAD_ARGUMENT;
  *length = 0;
  if (JSTATUS f = names::env::fault("jurix_saml_assertion_field")) return f;
  // Checked before the cast to 32 bits: 0x100000001 would otherwise become 1 and could reach
  // somebody else's assertion.
  if (assertion > UINT32_MAX) return JERR_BAD_HANDLE;
  auto obj = handles().get<Assertion>(static_cast<JHANDLE>(assertion));
  if (!obj) return JERR_BAD_HANDLE;
  if (field != JURIX_SAML_FIELD_USERNAME) return saml::kUnknownField;
  // The size compared with max is that of the converted text, which can differ from the size of
  // the UTF-8 name.
  const std::string text = charset::to_jmbcs(obj->name_id);
  // A cut user name could name somebody else: too long is refused, never shortened.
  if (text.size() > max) return JERR_BUFFER_TOO_SMALL;
  // A null buffer is accepted for an empty text only, and the copy is skipped then, since memcpy
  // must not be given a null pointer even for 0 bytes.
  if (!buf && !text.empty()) return JERR_BAD_ARGUMENT;
  if (!text.empty()) std::memcpy(buf, text.data(), text.size());
  *length = static_cast<uint32_t>(text.size());
  return 0;
}

// Zeroing the caller's variable makes a second call with it do nothing. A value beyond 32 bits
// cannot be a handle, so it releases nothing but is zeroed all the same.
void jurix_saml_assertion_free(JASSERTION* assertion) {
  if (!assertion || *assertion == 0) return;
  if (*assertion <= UINT32_MAX) handles().release<Assertion>(static_cast<JHANDLE>(*assertion));
  *assertion = 0;
}

JSTATUS SECBindSignAuthnRequestData(void*, const char* signer, const JSIGNINPUT* input, JSECBUFFER* signature) {
  if (!signature) return JERR_BAD_ARGUMENT;
  // Cleared first, so that each later failure leaves a null data pointer and a length of 0.
  std::memset(signature, 0, sizeof *signature);
  if (JSTATUS f = names::env::fault("SECBindSignAuthnRequestData")) return f;
  if (!signer || !input || (!input->data && input->length)) return JERR_BAD_ARGUMENT;
  const std::string query = charset::to_utf8(std::string_view(input->data, input->length));
  auto sig = saml::sign_redirect_query(charset::arg_to_utf8(signer), query);
  // Only the status reaches the caller; the message of the error is dropped here, and no console
  // line is written.
  if (!sig) return sig.error().status;
  auto buffer = std::make_shared<sec::SecBuffer>(charset::to_jmbcs(*sig));
  const JHANDLE h = handles().insert(buffer);
  if (h == 0) return JERR_NO_MEMORY;
  // signature->data points into the buffer object that the handle table now shares, so it stays
  // valid only while that handle lives. The handle is stored in the reserved bytes to find the
  // object again; memcpy avoids any demand on their alignment.
  std::memcpy(signature->reserved, &h, sizeof h);
  signature->data = buffer->bytes.c_str();
  signature->length = static_cast<uint32_t>(buffer->bytes.size());
  return 0;
}
