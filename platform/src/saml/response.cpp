/*
 * Decides whether a posted SAML response proves a login, and answers the subject's name, the
 * assertion's ID and a time limit. check_response parses the bytes into a document it owns for the
 * length of the call, picks the one Assertion element and hands that same node to the helpers.
 * Shape and IDs are settled first, because signature references resolve through the IDs registered
 * here; issuer, subject, times and audience are read after the signatures have verified. No state
 * outlives a call: the returned ID and time limit are what a caller would need to recognise a
 * repeat.
 */
#include "saml/response.hpp"

#include <libxml/parser.h>
#include <libxml/valid.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "saml/codes.hpp"
#include "saml/dsig.hpp"
#include "saml/xml.hpp"

namespace jurix::saml {
namespace {

using xml::kNsAssertion;
using xml::kNsDsig;
using xml::kNsProtocol;

constexpr const char* kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr const char* kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

// Every attribute named ID in the document, with the elements that carry them.
std::vector<std::pair<xmlNode*, xmlAttr*>> id_attributes(xmlNode* root) {
  std::vector<std::pair<xmlNode*, xmlAttr*>> out;
  xml::for_each_element(root, [&](xmlNode* n) {
    for (xmlAttr* a = n->properties; a; a = a->next)
      if (!a->ns && xmlStrEqual(a->name, BAD_CAST "ID")) out.emplace_back(n, a);
  });
  return out;
}

// Registers the ID of the element as the one a signature reference may resolve to. Only the
// Response and the Assertion get one: an ID anywhere else can never be what a signature covers.
Result<std::string> register_id(xmlDoc* doc, xmlNode* element,
                                const std::vector<std::pair<xmlNode*, xmlAttr*>>& ids) {
  // xmlAddID needs the attribute node itself, so the element is looked up in the collected pairs.
  // A missing ID, an empty one and a refusal by xmlAddID all end in the one failure below.
  for (const auto& [node, attr] : ids) {
    if (node != element) continue;
    auto value = xml::attribute(element, "ID");
    if (!value || value->empty()) break;
    if (!xmlAddID(nullptr, doc, BAD_CAST value->c_str(), attr)) break;
    return *value;
  }
  return fail(kStructure, "an element that must be signed has no usable ID");
}

// An element without a signature is not a failure here: signed_any is left as it was, and it is
// only ever raised to true. The caller can therefore run this on both elements and ask afterwards
// whether either was signed. A signature that is present must verify, even when the other element
// carries a good one.
Result<void> check_signatures(xmlNode* element, const std::string& id, const IdpEntry& idp, bool& signed_any) {
  auto sigs = xml::children(element, kNsDsig, "Signature");
  if (sigs.size() > 1) return fail(kStructure, "an element carries more than one signature");
  for (xmlNode* sig : sigs) {
    auto ok = dsig::verify_enveloped(sig, element, id, idp.certificates);
    if (!ok) return tl::unexpected(ok.error());
    if (!*ok) return fail(kSignature, "a signature does not verify with the IdP's certificate");
    signed_any = true;
  }
  return {};
}

// With `required` false an absent Issuer passes, but one that is present must still match. Two
// Issuers fail in either case, and so does one with a comment inside, for which xml::text answers
// none.
Result<void> check_issuer(xmlNode* element, const IdpEntry& idp, bool required) {
  auto issuers = xml::children(element, kNsAssertion, "Issuer");
  if (issuers.empty() && !required) return {};
  if (issuers.size() != 1 || xml::text(issuers.front()) != idp.entity_id)
    return fail(kIssuer, "the issuer is not the IdP's entity ID");
  return {};
}

// NotBefore and NotOnOrAfter of an element, each optional, against now with the leeway. Answers
// NotOnOrAfter (0 when absent).
Result<int64_t> check_window(xmlNode* element, int64_t now, bool need_end) {
  int64_t end = 0;
  if (auto nb = xml::attribute(element, "NotBefore")) {
    auto t = parse_utc_time(*nb);
    if (!t) return fail(kTimeWindow, "a NotBefore is not a UTC time");
    // With the leeway of 180 seconds, a NotBefore of 12:00:00 is accepted from 11:57:00 on.
    if (*t > now + kClockSkewMicros) return fail(kTimeWindow, "the assertion is not valid yet");
  }
  if (auto na = xml::attribute(element, "NotOnOrAfter")) {
    auto t = parse_utc_time(*na);
    if (!t) return fail(kTimeWindow, "a NotOnOrAfter is not a UTC time");
    // The end is exclusive, so equality already counts as expired: 12:00:00 is accepted until just
    // before 12:03:00. The value answered is the plain end, without the leeway.
    if (*t + kClockSkewMicros <= now) return fail(kTimeWindow, "the assertion has expired");
    end = *t;
  } else if (need_end) {
    return fail(kTimeWindow, "the subject confirmation has no NotOnOrAfter");
  }
  return end;
}

// A bearer confirmation for the consumer address that holds now; answers its NotOnOrAfter.
Result<int64_t> check_confirmation(xmlNode* subject, const std::string& acs, int64_t now) {
  // The failure to report when no confirmation passes. A confirmation with the right method and
  // recipient that fails on its times replaces it, so the caller then sees a time failure instead
  // of a destination one.
  CoreError why(kDestination, "no bearer confirmation names this server's consumer address");
  for (xmlNode* c : xml::children(subject, kNsAssertion, "SubjectConfirmation")) {
    if (xml::attribute(c, "Method") != kBearer) continue;
    xmlNode* data = xml::only_child(c, kNsAssertion, "SubjectConfirmationData");
    if (!data || xml::attribute(data, "Recipient") != acs) continue;
    auto end = check_window(data, now, true);
    if (end) return end;
    why = end.error();
  }
  return tl::unexpected(why);
}

Result<void> check_audience(xmlNode* conditions, const IdpEntry& idp) {
  auto restrictions = xml::children(conditions, kNsAssertion, "AudienceRestriction");
  if (restrictions.empty()) return fail(kAudience, "the assertion names no audience");
  // Every restriction must admit this server.
  for (xmlNode* r : restrictions) {
    bool ours = false;
    // One matching Audience is enough within a restriction, while the restrictions must all match:
    // {other, ours} with {ours} passes, {ours} with {other} fails.
    for (xmlNode* a : xml::children(r, kNsAssertion, "Audience")) ours |= xml::text(a) == idp.provider_id;
    if (!ours) return fail(kAudience, "the assertion is meant for another audience");
  }
  return {};
}

}  // namespace

std::optional<int64_t> parse_utc_time(std::string_view s) {
  // YYYY-MM-DDThh:mm:ss[.f+]Z
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest accepted form, such as 2024-05-06T07:08:09Z, has 20 characters, so the length
  // test also makes s[19] readable further down.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t micros = 0;
  if (s[pos] == '.') {
    size_t n = 0;
    int64_t scale = 100000;
    while (++pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A fraction of .25 gives 2 * 100000 + 5 * 10000 = 250000 microseconds. After six digits the
      // scale is 0, so further digits are read but dropped, without rounding.
      if (scale > 0) micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  // Z must be the last character, which refuses numeric offsets and trailing text. The position is
  // tested first because the digit loop may have run to the end of s.
  if (pos != s.size() - 1 || s[pos] != 'Z') return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  // timegm takes the fields as UTC whatever the local zone, and normalises them in place:
  // 2023-02-31 comes back as 3 March, so tm_mday is 3 and differs from the 31 given.
  const time_t t = timegm(&tm);
  if (tm.tm_mday != *d) return std::nullopt;  // 31 February and the like
  return static_cast<int64_t>(t) * 1000000 + micros;
}

Result<CheckedAssertion> check_response(std::string_view bytes, const IdpEntry& idp, int64_t now) {
  // An empty entity ID must stop here, since check_issuer would find it equal to an empty Issuer
  // element.
  if (idp.entity_id.empty() || idp.certificates.empty())
    return fail(kBadIdpConfig, "the IdP configuration has no entity ID or no certificate");
  auto doc = xml::parse(bytes);
  if (!doc) return tl::unexpected(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!xml::is(root, kNsProtocol, "Response") || xml::attribute(root, "Version") != "2.0")
    return fail(kStructure, "the document is not a SAML 2.0 Response");

  // only_child accepts a null parent and answers null, so a missing or doubled Status ends in the
  // test below. A StatusCode nested inside the outer one is not looked at.
  xmlNode* status = xml::only_child(xml::only_child(root, kNsProtocol, "Status"), kNsProtocol, "StatusCode");
  if (!status || xml::attribute(status, "Value") != kSuccess)
    return fail(kStatus, "the IdP did not answer Success");

  // Exactly one assertion, a child of the Response: a second one anywhere (before, after or inside
  // another element) could be read in place of the signed one.
  if (!xml::descendants(root, kNsAssertion, "EncryptedAssertion").empty())
    return fail(kStructure, "encrypted assertions are not supported");
  auto assertions = xml::descendants(root, kNsAssertion, "Assertion");
  if (assertions.size() != 1 || assertions.front()->parent != root)
    return fail(kStructure, "the Response must hold exactly one Assertion");
  xmlNode* assertion = assertions.front();
  if (xml::attribute(assertion, "Version") != "2.0") return fail(kStructure, "the Assertion is not SAML 2.0");

  // IDs are unique in the whole document, and only the two elements above get one registered, so a
  // reference resolves to one of them or to nothing.
  auto ids = id_attributes(root);
  std::set<std::string> seen;
  for (const auto& entry : ids) {
    auto v = xml::attribute(entry.first, "ID");
    if (!v || !seen.insert(*v).second) return fail(kStructure, "two elements have the same ID");
  }
  // libxml2 fills this table while parsing, for xml:id attributes for instance. The test must come
  // before register_id, which adds entries to the same table.
  if (doc->get()->ids) return fail(kStructure, "the document declares IDs of its own");
  // Both elements need a usable ID even if just one of them is signed, since register_id fails
  // without one.
  auto response_id = register_id(doc->get(), root, ids);
  if (!response_id) return tl::unexpected(response_id.error());
  auto assertion_id = register_id(doc->get(), assertion, ids);
  if (!assertion_id) return tl::unexpected(assertion_id.error());

  bool signed_any = false;
  if (auto s = check_signatures(root, *response_id, idp, signed_any); !s) return tl::unexpected(s.error());
  if (auto s = check_signatures(assertion, *assertion_id, idp, signed_any); !s) return tl::unexpected(s.error());
  if (!signed_any) return fail(kSignature, "neither the Response nor the Assertion is signed");

  const std::string acs = idp.provider_id + kConsumerPath;
  if (xml::attribute(root, "Destination") != acs)
    return fail(kDestination, "the Response is addressed to another consumer");
  if (auto s = check_issuer(root, idp, false); !s) return tl::unexpected(s.error());
  if (auto s = check_issuer(assertion, idp, true); !s) return tl::unexpected(s.error());

  xmlNode* subject = xml::only_child(assertion, kNsAssertion, "Subject");
  auto name_id = xml::text(xml::only_child(subject, kNsAssertion, "NameID"));
  if (!name_id || name_id->empty()) return fail(kStructure, "the Assertion names no subject");
  auto confirmed_until = check_confirmation(subject, acs, now);
  if (!confirmed_until) return tl::unexpected(confirmed_until.error());

  xmlNode* conditions = xml::only_child(assertion, kNsAssertion, "Conditions");
  if (!conditions) return fail(kAudience, "the Assertion has no conditions naming its audience");
  // The Conditions may leave out their end, because the confirmation was required to have one;
  // valid_until is then 0.
  auto valid_until = check_window(conditions, now, false);
  if (!valid_until) return tl::unexpected(valid_until.error());
  if (auto s = check_audience(conditions, idp); !s) return tl::unexpected(s.error());

  CheckedAssertion out;
  out.name_id = std::move(*name_id);
  out.assertion_id = std::move(*assertion_id);
  // The later end counts, plus the leeway that check_window also grants: ends of 12:05 and 12:10
  // give 12:13. When valid_until is 0, the confirmation's end wins.
  out.expires = std::max(*confirmed_until, *valid_until) + kClockSkewMicros;
  return out;
}

}  // namespace jurix::saml
