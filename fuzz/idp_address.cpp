// An identity provider's address as the catalogue holds it, read by both sides: the administrator's
// check before the address is stored (the stand-in's, saml/address.hpp) and the task's parser and
// serializer when it reads the catalogue.
//
// Properties: an address the check lets into the catalogue is one the task reads; every address
// the task reads as http or https serializes to an address that the check lets in and that the
// task reads back unchanged, so no address is rewritten into another on a second reading.

#include <string>

#include "fuzz_support.hpp"
#include "japi/saml/saml_config.hpp"
#include "saml/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovek::japi::saml::serialize_absolute_url;
  const std::string_view url = tovek::fuzz::text(data, size);
  const bool admitted = !jurix::saml::address_fault(url);
  auto read = serialize_absolute_url(url);
  if (admitted) FUZZ_CHECK(read.has_value());
  if (!read || (read->rfind("http://", 0) != 0 && read->rfind("https://", 0) != 0)) return 0;
  FUZZ_CHECK(!jurix::saml::address_fault(*read));
  auto again = serialize_absolute_url(*read);
  FUZZ_CHECK(again.has_value() && *again == *read);
  return 0;
}
