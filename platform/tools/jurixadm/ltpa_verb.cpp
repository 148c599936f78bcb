// `ltpa add`: an LTPA configuration of the directory with freshly made keys. The keys exist only
// sealed inside the document: they are made here and written as sealed items, and nothing secret
// is printed. Every add makes a new configuration (a domain may well have two).
//
//   Ltpa_WS3DESData   base64 of 16 random bytes: the AES-128 key of the tokens (also their IV)
//   Ltpa_WSRSAData    base64 of 259 bytes: d (128) | e (3) | n (128) of an RSA-1024 key, each an
//                     unsigned big-endian number padded with leading zeros

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <memory>

#include "documents.hpp"
#include "options.hpp"
#include "store/codes.hpp"
#include "store/item.hpp"

namespace jurixadm {
namespace {

using jurix::store::make_text;

constexpr std::string_view kUsage = "jurixadm ltpa add --servers NAME... --domain DOMAIN [--cookie NAME]";
// The server reads each item of the configuration into 500 bytes.
constexpr size_t kMaxItemBytes = 499;
constexpr size_t kAesBytes = 16;
constexpr int kRsaBits = 1024;
constexpr size_t kRsaPart = 128, kExponentPart = 3;

// A string whose bytes are wiped when it goes.
struct Secret {
  std::string bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

tl::expected<void, std::string> put_number(const EVP_PKEY* key, const char* param, size_t width, std::string& to) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return tl::unexpected(std::string("no ") + param);
  Bn bn(raw);
  std::string part(width, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(part.data()), static_cast<int>(width)) < 0) {
    OPENSSL_cleanse(part.data(), part.size());
    return tl::unexpected(fmt::format("{} does not fit {} bytes", param, width));
  }
  to += part;
  OPENSSL_cleanse(part.data(), part.size());
  return {};
}

// The two key items' values (base64), or why they could not be made.
tl::expected<std::pair<Secret, Secret>, std::string> make_keys() {
  std::pair<Secret, Secret> keys;
  Secret aes;
  aes.bytes.assign(kAesBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(aes.bytes.data()), static_cast<int>(kAesBytes)) != 1)
    return tl::unexpected(std::string("no random source"));
  keys.first.bytes = base64(aes.bytes);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(kRsaBits), &EVP_PKEY_free);
  if (!rsa) {
    ERR_clear_error();
    return tl::unexpected(std::string("cannot make an RSA key"));
  }
  Secret layout;
  for (auto [param, width] : {std::pair{OSSL_PKEY_PARAM_RSA_D, kRsaPart}, std::pair{OSSL_PKEY_PARAM_RSA_E, kExponentPart},
                              std::pair{OSSL_PKEY_PARAM_RSA_N, kRsaPart}})
    if (auto r = put_number(rsa.get(), param, width, layout.bytes); !r) {
      ERR_clear_error();
      return tl::unexpected(r.error());
    }
  keys.second.bytes = base64(layout.bytes);
  return keys;
}

// RFC 6265 cookie names are tokens: visible ASCII without separators.
bool is_cookie_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

Outcome ltpa_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {
      {"servers", OptionSpec::kList}, {"domain", OptionSpec::kValue}, {"cookie", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kUsage);
  if (!o) return tl::unexpected(o.error());
  if (!o->positional.empty())
    return usage_error(fmt::format("ltpa add takes no '{}' (usage: {})", o->positional[0], kUsage));
  auto server_names = required_list(*o, "servers", kUsage);
  if (!server_names) return tl::unexpected(server_names.error());
  auto domain = required(*o, "domain", kUsage);
  if (!domain) return tl::unexpected(domain.error());
  if (domain->empty()) return failure("--domain is empty; the server skips a configuration without a domain");
  if (auto ok = check_text("--domain", *domain, kMaxItemBytes); !ok) return ok;
  if (domain->find(' ') != std::string::npos) return failure("--domain holds a blank");
  const std::string* cookie = o->value("cookie");
  if (cookie && !is_cookie_name(*cookie))
    return failure(fmt::format("--cookie '{}' is not a cookie name", *cookie));
  if (cookie && cookie->size() > kMaxItemBytes)
    return failure(fmt::format("--cookie is {} bytes long; the server reads at most {}", cookie->size(), kMaxItemBytes));

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto known = known_servers(*site, *server_names);
  if (!known) return tl::unexpected(known.error());
  const std::vector<std::string>& servers = *known;
  auto db = open_directory(*site);
  if (!db) return tl::unexpected(db.error());
  auto keys = make_keys();
  if (!keys) return failure("cannot make the LTPA keys: " + keys.error());

  std::vector<jurix::store::Item> items = {make_text("Form", "LTPAConfig"),
                                           jurix::store::make_text_list("LTPA_Servers", servers),
                                           make_text("Ltpa_TokenDomain", *domain)};
  if (cookie) items.push_back(make_text("Ltpa_WSToken2CookieName", *cookie));
  items.push_back(make_text("Ltpa_WS3DESData", keys->first.bytes, jurix::store::kFlagSealed));
  items.push_back(make_text("Ltpa_WSRSAData", keys->second.bytes, jurix::store::kFlagSealed));
  return write_document(*site, **db, std::move(items), {},
                        fmt::format("the LTPAConfig document for {}", *domain));
}

}  // namespace

Outcome verb_ltpa(const Args& args) {
  if (asks_for_help(args)) return show_usage(kUsage);
  if (args.empty() || args[0] != "add") return usage_error(fmt::format("ltpa what? (usage: {})", kUsage));
  return ltpa_add(Args(args.begin() + 1, args.end()));
}

}  // namespace jurixadm
