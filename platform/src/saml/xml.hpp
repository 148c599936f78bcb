#pragma once
// XML as the SAML services take it from outside: parsed without a document type declaration
// (which is where entities, external subsets and their expansion come from), without network
// access and with libxml2's size limits; and the few node helpers the checks need.

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jurix::saml::xml {

inline constexpr size_t kMaxDocumentBytes = 1 << 20;

inline constexpr const char* kNsProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr const char* kNsAssertion = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr const char* kNsDsig = "http://www.w3.org/2000/09/xmldsig#";

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The document, or kNotXml (empty, over kMaxDocumentBytes, not well-formed) or kDoctype. The bytes
// are read as the document declares its encoding (UTF-8 when it declares none).
Result<Doc> parse(std::string_view bytes);

// True for an element of that namespace and local name.
bool is(const xmlNode* node, const char* ns, const char* name);
// The element children of `parent` of that namespace and local name, in document order.
std::vector<xmlNode*> children(const xmlNode* parent, const char* ns, const char* name);
// The one such child; none when there is none or more than one.
xmlNode* only_child(const xmlNode* parent, const char* ns, const char* name);
// Calls fn for every element of the subtree of `root` (itself included), in document order,
// without recursion: a deeply nested document cannot exhaust the stack.
template <class Fn>
void for_each_element(xmlNode* root, Fn&& fn) {
  for (xmlNode* n = root; n;) {
    if (n->type == XML_ELEMENT_NODE) {
      fn(n);
      if (n->children) {
        n = n->children;
        continue;
      }
    }
    while (n != root && !n->next) n = n->parent;
    if (n == root) break;
    n = n->next;
  }
}
// Every element of the subtree of `root` (itself included) of that namespace and local name.
std::vector<xmlNode*> descendants(xmlNode* root, const char* ns, const char* name);
// An attribute without a namespace, none when absent.
std::optional<std::string> attribute(const xmlNode* element, const char* name);
// The text of an element that holds nothing but text; none when it holds an element, a comment
// or anything else besides text, so that a value cannot be read past a hidden part.
std::optional<std::string> text(const xmlNode* element);

}  // namespace jurix::saml::xml
