#include "web/detail/request_target.hpp"

#include <boost/url/parse.hpp>

#include <string>

#include "web/detail/host_readers.hpp"
#include "web/headers.hpp"
#include "web/uri.hpp"

namespace tovek::web {

std::optional<RequestTarget> parse_request_target(Method method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() == '/') {
    // The reader has already refused control characters and blanks; a fragment is never sent.
    if (target.find('#') != std::string_view::npos) return std::nullopt;
    return RequestTarget{TargetForm::Origin, {}, std::string(target)};
  }
  if (target == "*") {
    if (method != Method::Options) return std::nullopt;
    return RequestTarget{TargetForm::Asterisk, {}, "*"};
  }

  std::string stand_in;
  const auto read = grammar_text(target, stand_in);
  if (!read) return std::nullopt;
  auto url = boost::urls::parse_absolute_uri(*read);
  if (!url) return std::nullopt;
  const auto scheme = url->scheme();
  if (!iequals(std::string_view(scheme.data(), scheme.size()), "http") &&
      !iequals(std::string_view(scheme.data(), scheme.size()), "https"))
    return std::nullopt;
  if (!url->has_authority()) return std::nullopt;  // "http:/x" names no host
  // The authority as sent, not the stand-in the grammar read for it.
  const std::string_view authority_text = *authority_of(target);
  // parse_host refuses user information, an empty host and a port out of range.
  if (!parse_host(authority_text)) return std::nullopt;

  RequestTarget out{TargetForm::Absolute, std::string(authority_text), {}};
  const auto path = url->encoded_path();
  out.origin = path.empty() ? std::string("/") : std::string(path.data(), path.size());
  if (url->has_query()) {
    const auto query = url->encoded_query();
    out.origin += '?';
    out.origin.append(query.data(), query.size());
  }
  return out;
}

}  // namespace tovek::web
