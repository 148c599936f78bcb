/*
 * Turns a ConfigError into text in two forms: a sentence for people, and a compact form that names
 * the kind with its payload in parentheses. In both, kind decides whether count, text or neither
 * is read.
 */
#include <fmt/format.h>

#include "config/config.hpp"
#include "util/text.hpp"

namespace tovek::config {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::NumberOfYamlDocuments:
      return fmt::format("Expected 1 yaml document, found {}.", count);
    case Kind::MissingEntry:
      return "No config entry found for: " + text;
    case Kind::PathTraversalError:
      return "Path traversal error: " + text;
    case Kind::ValueTypeError:
      return "Unexpected value type at: " + text;
    case Kind::Unconfigured:
      return "The configuration was not found in the web server's shared application state.";
    case Kind::CertsNotFound:
      return "Certificates not found for host: " + text;
  }
  // The switch has no default label, so a compiler can warn when a new kind lacks a case; a value
  // outside the list gives an empty string.
  return {};
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::NumberOfYamlDocuments:
      return fmt::format("NumberOfYamlDocuments({})", count);
    case Kind::MissingEntry:
      // Name lookup before :: skips the data member, so text:: is the namespace while the argument
      // is the member.
      return "MissingEntry(" + text::quoted(text) + ")";
    case Kind::PathTraversalError:
      return "PathTraversalError(" + text::quoted(text) + ")";
    case Kind::ValueTypeError:
      return "ValueTypeError(" + text::quoted(text) + ")";
    case Kind::Unconfigured:
      return "Unconfigured";
    case Kind::CertsNotFound:
      return "CertsNotFound(" + text::quoted(text) + ")";
  }
  return {};
}

}  // namespace tovek::config
