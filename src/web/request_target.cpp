#include "web/detail/request_target.hpp"

#include "web/headers.hpp"
#include "web/uri.hpp"
#include "web/url.hpp"

namespace tovek::web {

std::optional<RequestTarget> parse_request_target(Method method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() == '/') {
    // The reader has already refused control characters and blanks; a fragment is never sent.
    if (target.find('#') != std::string_view::npos) return std::nullopt;
    return RequestTarget{TargetForm::Origin, {}, {}};
  }
  if (target == "*") {
    if (method != Method::Options) return std::nullopt;
    return RequestTarget{TargetForm::Asterisk, {}, {}};
  }

  auto url = parse_absolute_uri(target);
  if (!url) return std::nullopt;
  const auto scheme = url->scheme();
  if (!iequals(std::string_view(scheme.data(), scheme.size()), "http") &&
      !iequals(std::string_view(scheme.data(), scheme.size()), "https"))
    return std::nullopt;
  if (!url->has_authority()) return std::nullopt;  // "http:/x" names no host
  const auto authority = url->encoded_authority();
  const std::string_view authority_text(authority.data(), authority.size());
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
