#include <fmt/format.h>

#include "config/config.hpp"

namespace tovek::config {
namespace {

// The payload as a double-quoted text, so that a path with spaces or quotes reads unambiguously.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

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
  return {};
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::NumberOfYamlDocuments:
      return fmt::format("NumberOfYamlDocuments({})", count);
    case Kind::MissingEntry:
      return "MissingEntry(" + quoted(text) + ")";
    case Kind::PathTraversalError:
      return "PathTraversalError(" + quoted(text) + ")";
    case Kind::ValueTypeError:
      return "ValueTypeError(" + quoted(text) + ")";
    case Kind::Unconfigured:
      return "Unconfigured";
    case Kind::CertsNotFound:
      return "CertsNotFound(" + quoted(text) + ")";
  }
  return {};
}

}  // namespace tovek::config
