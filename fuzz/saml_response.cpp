// The stand-in's check of a SAML response posted to the assertion consumer, against an identity
// provider whose key is made in this process and never leaves it. The input's first byte picks
// one of two ways in:
//
// - even: the rest is the posted document as it is. Property: it is refused, because nothing
//   outside this process can sign for that key; anything accepted is a way around the signature.
// - odd: the rest is cut at its first two line feeds into a NameID and the XML placed in the
//   Response before and after the assertion; the response is then signed here with the
//   provider's key, as a real provider would sign it, and checked. Property: when it is accepted,
//   the name and the assertion ID it gives are those of the signed assertion, whatever the
//   surrounding XML holds (wrapping, duplicated IDs, more assertions, comments).

#include <ctime>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "saml/response.hpp"
#include "saml_support.hpp"

namespace {

constexpr const char* kProvider = "https://web.example.com";
constexpr const char* kAcs = "https://web.example.com/names.jdb?SAMLLogin";
constexpr const char* kEntity = "https://idp.example.com/metadata";

struct Provider {
  jurix::test::TestKeys keys = jurix::test::TestKeys::make("idp.example.com");
  jurix::saml::IdpEntry entry{.note_id = 1, .provider_id = kProvider, .entity_id = kEntity,
                              .certificates = {keys.cert_pem}};
};

const Provider& provider() {
  static const Provider p;
  return p;
}

int64_t now_micros() { return static_cast<int64_t>(std::time(nullptr)) * 1000000; }

// A NameID that reads back as written: printable ASCII without markup or references.
std::string plain_name(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&') out += c;
  return out.empty() ? std::string("Jane Doe") : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Provider& idp = provider();
  const std::string_view rest = tovek::fuzz::text(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    FUZZ_CHECK(!jurix::saml::check_response(rest, idp.entry, now_micros()));
    return 0;
  }

  auto [name, tail] = tovek::fuzz::split_line(rest);
  auto [before, after] = tovek::fuzz::split_line(tail);
  jurix::test::ResponseSpec spec;
  spec.issuer = kEntity;
  spec.destination = kAcs;
  spec.recipient = kAcs;
  spec.audience = kProvider;
  spec.name_id = plain_name(name);
  spec.before_assertion = before;
  spec.after_assertion = after;
  std::string xml;
  try {
    xml = jurix::test::signed_response(spec, idp.keys);
  } catch (const std::runtime_error&) {
    return 0;  // the surrounding XML made no document to sign
  }
  auto checked = jurix::saml::check_response(xml, idp.entry, now_micros());
  if (checked) {
    FUZZ_CHECK(checked->name_id == spec.name_id);
    FUZZ_CHECK(checked->assertion_id == spec.assertion_id);
  }
  return 0;
}
