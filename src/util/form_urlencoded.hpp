#pragma once
// The application/x-www-form-urlencoded serializer of the WHATWG URL Standard: ASCII letters and
// digits and "*-._" stay, a blank becomes "+", every other byte becomes "%" and two upper-case
// hexadecimal digits; name and value are joined by "=", pairs by "&". Signatures are made over
// these exact bytes, so nothing else may produce a query that is signed.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tovek {

struct FormPair {
  std::string_view name;
  std::string_view value;
};

std::string form_urlencode(std::span<const FormPair> pairs);
inline std::string form_urlencode(std::initializer_list<FormPair> pairs) {
  return form_urlencode(std::span<const FormPair>(pairs.begin(), pairs.size()));
}
// One name or value.
void form_urlencode_append(std::string& out, std::string_view text);

}  // namespace tovek
