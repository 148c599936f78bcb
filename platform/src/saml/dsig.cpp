/*
 * Verifies a signature in two stages: well_formed inspects the XML without any cryptography, then
 * verifies lets the xmlsec library compute, once for each certificate until one succeeds. The
 * library context is limited to the same algorithms as the form check, and its result is compared
 * with the expected ID again. A signature that does not hold answers false; an error comes only
 * from a failed library initialisation.
 */
#include "saml/dsig.hpp"

#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "saml/codes.hpp"
#include "saml/xml.hpp"

namespace jurix::saml::dsig {
namespace {

struct KeyFree {
  void operator()(xmlSecKey* k) const { xmlSecKeyDestroy(k); }
};
using Key = std::unique_ptr<xmlSecKey, KeyFree>;
struct CtxFree {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};
using Ctx = std::unique_ptr<xmlSecDSigCtx, CtxFree>;

const char* as_char(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool algorithm_is(const xmlNode* node, std::initializer_list<const xmlChar*> allowed) {
  auto alg = xml::attribute(node, "Algorithm");
  if (!alg) return false;
  for (const xmlChar* a : allowed)
    if (*alg == as_char(a)) return true;
  return false;
}

// The form checks that need no computation.
bool well_formed(xmlNode* signature, xmlNode* element, std::string_view id) {
  using xml::kNsDsig;
  // The signature must be a direct child, so that one lying deeper or elsewhere in the document
  // cannot vouch for this element.
  if (signature->parent != element) return false;
  xmlNode* info = xml::only_child(signature, kNsDsig, "SignedInfo");
  if (!info) return false;
  const auto c14n = {xmlSecHrefExcC14N, xmlSecHrefExcC14NWithComments};
  if (!algorithm_is(xml::only_child(info, kNsDsig, "CanonicalizationMethod"), c14n)) return false;
  if (!algorithm_is(xml::only_child(info, kNsDsig, "SignatureMethod"), {xmlSecHrefRsaSha256})) return false;
  xmlNode* ref = xml::only_child(info, kNsDsig, "Reference");
  // For the ID "_a1" only "#_a1" passes. A missing URI compares unequal, and an empty one, which
  // means the whole document, is refused too.
  if (!ref || xml::attribute(ref, "URI") != "#" + std::string(id)) return false;
  if (!algorithm_is(xml::only_child(ref, kNsDsig, "DigestMethod"), {xmlSecHrefSha256})) return false;
  // The enveloped transform is required because the signature sits inside what it signs: it takes
  // the signature out before the digest is made. Beside it only exclusive canonicalisation may
  // appear; a single other transform refuses the signature.
  bool enveloped = false;
  for (xmlNode* t : xml::children(xml::only_child(ref, kNsDsig, "Transforms"), kNsDsig, "Transform")) {
    if (algorithm_is(t, {xmlSecHrefEnveloped})) enveloped = true;
    else if (!algorithm_is(t, c14n)) return false;
  }
  return enveloped;
}

// Builds a fresh context for one verification with one key.
Result<Ctx> make_context(const Key& key) {
  Ctx ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return fail(JERR_NO_MEMORY);
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  // References within the document only, so verifying never fetches a file or a network address.
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // xmlsec treats an empty list as "everything enabled"; the first entry turns it into an
  // allowlist. References and the signature itself have separate lists, since digests belong to
  // the one and RSA to the other.
  const std::array reference = {xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId,
                                xmlSecTransformExclC14NWithCommentsId, xmlSecTransformSha256Id};
  for (auto id : reference)
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id) < 0) return fail(kSignature);
  const std::array signature = {xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
                                xmlSecTransformRsaSha256Id};
  for (auto id : signature)
    if (xmlSecDSigCtxEnableSignatureTransform(ctx.get(), id) < 0) return fail(kSignature);
  // A preset key: the key lookup through the signature's own KeyInfo never runs.
  ctx->signKey = xmlSecKeyDuplicate(key.get());
  // The context destroys its signKey along with itself, hence the duplicate: the caller's Key
  // still owns the original.
  if (!ctx->signKey) return fail(JERR_NO_MEMORY);
  return ctx;
}

bool verifies(xmlNode* signature, std::string_view id, const Key& key) {
  auto ctx = make_context(key);
  if (!ctx) return false;
  // A return value of 0 only means that the processing finished; a wrong digest or signature shows
  // in the status, so both are tested.
  if (xmlSecDSigCtxVerify(ctx->get(), signature) < 0 || (*ctx)->status != xmlSecDSigStatusSucceeded) return false;
  // What was verified is what the form check saw: one reference, to the element.
  xmlSecPtrListPtr refs = &(*ctx)->signedInfoReferences;
  if (xmlSecPtrListGetSize(refs) != 1) return false;
  auto* ref = static_cast<xmlSecDSigReferenceCtx*>(xmlSecPtrListGetItem(refs, 0));
  return ref && ref->status == xmlSecDSigStatusSucceeded && ref->uri &&
         std::string_view(as_char(ref->uri)) == "#" + std::string(id);
}

}  // namespace

// The static initialiser runs once even when threads arrive together, and its outcome is kept:
// after a failure, each later call answers the same error without another attempt.
Result<void> init() {
  static const JSTATUS status = [] {
    xmlInitParser();
    if (xmlSecInit() < 0 || xmlSecCheckVersion() != 1) return kSignature;
    // Refusals are answered as statuses; nothing goes to standard error.
    xmlSecErrorsDefaultCallbackEnableOutput(0);
    // The order matters: libxml2 first, then the xmlsec core, then the cryptographic library, and
    // last the xmlsec layer on top of it.
    if (xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) return kSignature;
    return JSTATUS{0};
  }();
  if (status) return fail(status, "the XML security library could not be initialised");
  return {};
}

Result<bool> verify_enveloped(xmlNode* signature, xmlNode* element, std::string_view id,
                              const std::vector<std::string>& certificates) {
  if (auto ok = init(); !ok) return tl::unexpected(ok.error());
  if (!well_formed(signature, element, id)) return false;
  // Several certificates let an identity provider change keys while the old and the new one are
  // both listed. One that does not load is skipped, and an empty list answers false.
  for (const std::string& pem : certificates) {
    Key key(xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(pem.data()),
                                         static_cast<xmlSecSize>(pem.size()), xmlSecKeyDataFormatCertPem,
                                         nullptr, nullptr, nullptr));
    if (key && verifies(signature, id, key)) return true;
  }
  return false;
}

}  // namespace jurix::saml::dsig
