// The LTPA2 token reader. The first byte chooses what the rest is:
//   0  the cookie's value as a browser sends it (base64, then AES, then the fields);
//   1  the plaintext, sealed here with the domain's AES key, so that the fields are reached;
//   2  a token body, sealed and signed here with the domain's keys, so that the attributes and
//      "expire" are reached.
//
// Properties: nothing that was not signed with the domain's private key is accepted; a body that
// was signed passes the signature check and, when accepted, gives back its "expire".

#include <chrono>
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "ltpa2/ltpa2.hpp"
#include "support/ltpa_tokens.hpp"
#include "util/utf8.hpp"

namespace {

using namespace tovek;

const test::LtpaKeys& keys() {
  static const test::LtpaKeys k;
  return k;
}

// A fixed instant, so that an input behaves the same on every run.
const ltpa2::UtcTime NOW{std::chrono::seconds(1'700'000'000)};

Expected<ltpa2::Attributes, ltpa2::LtpaError> decode(std::string_view token) {
  return ltpa2::decode_ltpa2_token(token, keys().aes(), keys().public_key(), NOW);
}

template <class E>
bool is(const ltpa2::LtpaError& e) {
  return std::holds_alternative<E>(e.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto read = decode(input);
      FUZZ_CHECK(!read);
      (void)read.error().debug();
      break;
    }
    case 1: {
      auto read = decode(keys().seal(input));
      FUZZ_CHECK(!read);
      (void)read.error().debug();
      break;
    }
    default: {
      // A '%' would make another token shape; a server of the domain signs UTF-8 text only.
      if (input.find('%') != std::string_view::npos || !utf8::valid(input)) break;
      auto read = decode(keys().token(input));
      if (!read) {
        FUZZ_CHECK(is<ltpa2::LtpaError::ParseExpireError>(read.error()) ||
                   is<ltpa2::LtpaError::CookieExpired>(read.error()));
        (void)read.error().debug();
        break;
      }
      FUZZ_CHECK(read->contains("expire"));
      if (auto u = read->find("u"); u != read->end()) (void)ltpa2::ltpa_name_to_jurix(u->second);
    }
  }
  return 0;
}
