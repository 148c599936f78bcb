/*
 * Builds SAML responses as text for the tests and signs them with freshly generated RSA keys. The
 * fields of a ResponseSpec are filled into XML, with an empty signature template wherever a
 * signature is wanted. Signing then goes in rounds: parse the text, find the deepest template
 * still empty, let xmlsec fill it, write the text out again and add the certificate. The text is
 * what passes from round to round; each document tree lives for one round.
 */
#include "saml_support.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

#include "saml/dsig.hpp"

namespace jurix::test {
namespace {

std::string bio_text(BIO* bio) {
  // The bytes still belong to the BIO, so they are copied before the caller frees it.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Leaves the bare base64 of a PEM text, as an X509Certificate element holds it: lines that begin
// with five dashes are dropped and the rest joined without line breaks. A last line with no
// newline is kept, because its end is then taken as the end of the text.
std::string strip_pem(const std::string& pem) {
  std::string out;
  for (size_t pos = 0; pos < pem.size();) {
    size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(pos, end - pos);
    if (line.rfind("-----", 0) != 0) out += line;
    pos = end + 1;
  }
  return out;
}

// The empty DigestValue and SignatureValue are filled in by xmlsec. The enveloped-signature
// transform takes this Signature out of the referenced element before the digest is made; without
// it the digest would have to cover itself.
std::string signature_template(const ResponseSpec& spec, const std::string& id) {
  return "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
         "<ds:SignatureMethod Algorithm=\"" + spec.signature_method + "\"/>"
         "<ds:Reference URI=\"#" + id + "\"><ds:Transforms>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
         "<ds:DigestMethod Algorithm=\"" + spec.digest_method + "\"/><ds:DigestValue/></ds:Reference>"
         "</ds:SignedInfo><ds:SignatureValue/></ds:Signature>";
}

// Counts the node and its ancestors up to the document node: the Signature of the Response gives
// 3, that of the Assertion inside it 4.
int depth(const xmlNode* n) {
  int d = 0;
  for (; n; n = n->parent) ++d;
  return d;
}

void collect(xmlNode* n, std::vector<xmlNode*>& sigs, xmlDoc* doc) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // No DTD declares ID as an identifier, so each one is registered by hand; otherwise xmlsec
    // could not resolve a reference such as "#_asrt1". This goes for elements of any name, so a
    // signature may also point at an element outside the Assertion.
    if (xmlAttr* id = xmlHasProp(n, BAD_CAST "ID")) {
      xmlChar* v = xmlNodeListGetString(doc, id->children, 1);
      xmlAddID(nullptr, doc, v, id);
      xmlFree(v);
    }
    if (xmlStrEqual(n->name, BAD_CAST "Signature") && n->ns &&
        xmlStrEqual(n->ns->href, BAD_CAST "http://www.w3.org/2000/09/xmldsig#"))
      sigs.push_back(n);
    collect(n->children, sigs, doc);
  }
}

}  // namespace

// The certificate is valid from an hour ago for a year from now, and the fields are set before
// X509_sign, since the signature covers them. Subject and issuer are the same name, which makes it
// self-signed.
TestKeys TestKeys::make(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("key generation failed");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_set_pubkey(cert.get(), key.get());
  // This name is a part of the certificate, not a copy, so adding the CN entry changes the subject
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  TestKeys out;
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), &BIO_free), cb(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher given the key is written unencrypted, so it can be loaded later without a
  // password.
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(cb.get(), cert.get());
  out.key_pem = bio_text(kb.get());
  out.cert_pem = bio_text(cb.get());
  return out;
}

// The result has 20 characters, which fit the buffer with their terminator. A negative offset
// gives a time in the past.
std::string utc_time(int64_t offset) {
  const time_t t = std::time(nullptr) + offset;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string signed_response(const ResponseSpec& s, const TestKeys& keys) {
  const std::string now = utc_time(0), end = utc_time(s.not_on_or_after);
  // Fields go in without escaping, so a value may carry markup of its own and one with a bare &
  // would not parse. Each Signature comes right after its Issuer, where the SAML schema expects
  // it.
  std::string xml =
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + s.response_id +
      "\" Version=\"2.0\" IssueInstant=\"" + now + "\" Destination=\"" + s.destination +
      "\" InResponseTo=\"_req1\">\n  <saml:Issuer>" + s.issuer + "</saml:Issuer>\n  " +
      (s.sign_response ? signature_template(s, s.response_id) : "") +
      "\n  <samlp:Status><samlp:StatusCode Value=\"" + s.status + "\"/></samlp:Status>\n  " + s.before_assertion +
      "<saml:Assertion ID=\"" + s.assertion_id + "\" Version=\"2.0\" IssueInstant=\"" + now +
      "\">\n    <saml:Issuer>" + s.issuer + "</saml:Issuer>\n    " +
      (s.sign_assertion
           ? signature_template(s, s.assertion_reference.empty() ? s.assertion_id : s.assertion_reference)
           : "") +
      "\n    <saml:Subject><saml:NameID Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified\">" +
      s.name_id +
      "</saml:NameID><saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
      "<saml:SubjectConfirmationData NotOnOrAfter=\"" + end + "\" Recipient=\"" + s.recipient +
      "\" InResponseTo=\"_req1\"/></saml:SubjectConfirmation></saml:Subject>\n    "
      "<saml:Conditions NotBefore=\"" + utc_time(s.not_before) + "\" NotOnOrAfter=\"" + end +
      "\"><saml:AudienceRestriction><saml:Audience>" + s.audience +
      "</saml:Audience></saml:AudienceRestriction></saml:Conditions>\n    "
      "<saml:AuthnStatement AuthnInstant=\"" + now +
      "\"><saml:AuthnContext><saml:AuthnContextClassRef>"
      "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport</saml:AuthnContextClassRef>"
      "</saml:AuthnContext></saml:AuthnStatement>\n  </saml:Assertion>" + s.after_assertion + "\n</samlp:Response>\n";
  // An unsigned response skips libxml altogether and so has no XML declaration, unlike a signed
  // one.
  if (!s.sign_assertion && !s.sign_response) return xml;

  if (!saml::dsig::init()) throw std::runtime_error("xmlsec init");
  // One signature per round, innermost first: the Response's digest covers the Assertion's
  // signature, KeyInfo included, so each signature is complete before an outer one is made.
  const std::string key_info = "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
                               strip_pem(keys.cert_pem) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>";
  std::string signed_xml = xml;
  for (;;) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(signed_xml.data(), static_cast<int>(signed_xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    // Markup in a spec that is not well-formed ends here, with the text shown to find the mistake.
    if (!doc) throw std::runtime_error("the test response does not parse:\n" + signed_xml);
    std::vector<xmlNode*> sigs;
    // Every round parses a new document, so the IDs have to be registered again.
    collect(xmlDocGetRootElement(doc.get()), sigs, doc.get());
    // Keeps the signatures that still wait for a value: one whose SignatureValue has content is
    // done and drops out, as does one with no SignatureValue. When both are wanted, the first
    // round finds two, the second one and the third none, which ends the loop.
    std::erase_if(sigs, [](xmlNode* sig) {
      for (xmlNode* c = sig->children; c; c = c->next)
        if (xmlStrEqual(c->name, BAD_CAST "SignatureValue")) return c->children != nullptr;
      return true;
    });
    if (sigs.empty()) break;
    xmlNode* sig = *std::max_element(sigs.begin(), sigs.end(), [](xmlNode* a, xmlNode* b) { return depth(a) < depth(b); });
    std::unique_ptr<xmlSecDSigCtx, decltype(&xmlSecDSigCtxDestroy)> ctx(xmlSecDSigCtxCreate(nullptr),
                                                                       &xmlSecDSigCtxDestroy);
    // The context owns the key from here on and frees it when it is destroyed.
    ctx->signKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(keys.key_pem.data()),
                                                static_cast<xmlSecSize>(keys.key_pem.size()), xmlSecKeyDataFormatPem,
                                                nullptr, nullptr, nullptr);
    if (!ctx->signKey || xmlSecDSigCtxSign(ctx.get(), sig) < 0) throw std::runtime_error("signing failed");
    xmlChar* out = nullptr;
    int n = 0;
    xmlDocDumpMemory(doc.get(), &out, &n);
    signed_xml.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    xmlFree(out);
    // KeyInfo is not signed; IdPs put their certificate there, and a validator must not trust it.
    for (size_t pos = 0; (pos = signed_xml.find("</ds:SignatureValue>", pos)) != std::string::npos;) {
      // The end tag has 20 characters and "<ds:KeyInfo" has 11. A signature completed in an
      // earlier round already has its KeyInfo and is passed over, as a second one would alter text
      // that an outer signature covers. A template still empty is written as a self-closing tag,
      // so the search does not find it.
      if (signed_xml.compare(pos + 20, 11, "<ds:KeyInfo") == 0) {
        pos += 20;
        continue;
      }
      signed_xml.replace(pos, 20, key_info);
      pos += key_info.size();
    }
  }
  return signed_xml;
}

}  // namespace jurix::test
