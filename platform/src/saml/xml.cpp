/*
 * Parses untrusted bytes into an owned libxml2 tree and answers simple questions about its nodes.
 * parse refuses a document type through hooks in the parser context, and the helpers then walk the
 * tree by namespace and local name. Nodes they return belong to the document and are valid only
 * while it lives.
 */
#include "saml/xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "saml/codes.hpp"

namespace jurix::saml::xml {
namespace {

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// The parser reports a declaration here before it reads any of its content; stopping at once
// means no entity is ever declared, let alone expanded.
void refuse_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  // The parser context is also the callback's argument, so its _private field serves as the flag
  // by which parse learns why parsing stopped.
  ctxt->_private = reinterpret_cast<void*>(1);
  xmlStopParser(ctxt);
}

const char* as_char(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

}  // namespace

Result<Doc> parse(std::string_view bytes) {
  if (bytes.empty()) return fail(kNotXml, "the response is empty");
  // The limit also keeps the size within the int that xmlCtxtReadMemory takes.
  if (bytes.size() > kMaxDocumentBytes) return fail(kNotXml, "the response is larger than 1 MiB");
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt || !ctxt->sax) return fail(JERR_NO_MEMORY);
  ctxt->sax->internalSubset = refuse_doctype;
  ctxt->sax->externalSubset = refuse_doctype;
  ctxt->_private = nullptr;
  // No XML_PARSE_NOENT, DTDLOAD, DTDATTR or DTDVALID: nothing is fetched, substituted or defaulted.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  Doc doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
  // Tested before well-formedness: a stopped parse also looks malformed, and would otherwise be
  // reported as kNotXml.
  if (ctxt->_private != nullptr) return fail(kDoctype, "the response holds a document type declaration");
  if (!doc || !ctxt->wellFormed) return fail(kNotXml, "the response is not well-formed XML");
  if (doc->intSubset || doc->extSubset) return fail(kDoctype, "the response holds a document type declaration");
  return doc;
}

bool is(const xmlNode* node, const char* ns, const char* name) {
  // Compares the namespace URI and not the prefix, so saml:Issuer and x:Issuer are equal when both
  // prefixes are bound to the same URI.
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         std::strcmp(as_char(node->ns->href), ns) == 0 && std::strcmp(as_char(node->name), name) == 0;
}

std::vector<xmlNode*> children(const xmlNode* parent, const char* ns, const char* name) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, ns, name)) out.push_back(c);
  return out;
}

xmlNode* only_child(const xmlNode* parent, const char* ns, const char* name) {
  auto found = children(parent, ns, name);
  return found.size() == 1 ? found.front() : nullptr;
}

std::vector<xmlNode*> descendants(xmlNode* root, const char* ns, const char* name) {
  std::vector<xmlNode*> out;
  for_each_element(root, [&](xmlNode* n) {
    if (is(n, ns, name)) out.push_back(n);
  });
  return out;
}

std::optional<std::string> attribute(const xmlNode* element, const char* name) {
  for (const xmlAttr* a = element ? element->properties : nullptr; a; a = a->next) {
    // An attribute with a prefix is passed over even if its local name matches, so x:ID is never
    // taken for ID.
    if (a->ns || std::strcmp(as_char(a->name), name) != 0) continue;
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE && c->content) value += as_char(c->content);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> text(const xmlNode* element) {
  if (!element) return std::nullopt;
  std::string value;
  for (const xmlNode* c = element->children; c; c = c->next) {
    // For a<!-- -->b the answer is none, neither "a" nor "ab"; CDATA counts as text. An empty
    // element gives an empty string, not none, so callers that need a value must test for that
    // too.
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) return std::nullopt;
    if (c->content) value += as_char(c->content);
  }
  return value;
}

}  // namespace jurix::saml::xml
