// `ltpa add`: an LTPA configuration of the directory with freshly made keys. The keys exist only
// sealed inside the document: they are made here and written as sealed items, and nothing secret
// is printed. Every add makes a new configuration (a domain may well have two).
//
// `ltpa token`: a token for a user, made with the keys of a domain's configuration as another
// server of that LTPA domain would issue it. Tests and the demo sign users in with it; the task
// itself only reads tokens. The token, from the inside out:
//   body       "expire:" SECONDS "$u:user:" REALM "/" DN      (DN with ',' between components)
//   plaintext  body "%" EXPIRY-IN-MILLISECONDS "%" base64(signature)
//   signature  RSASSA-PKCS1-v1_5 with SHA-1 over the 20 bytes SHA-1(body)
//   token      base64(AES-128-CBC(plaintext), the key also being the IV, PKCS#7 padding)
//
//   Ltpa_WS3DESData   base64 of 16 random bytes: the AES-128 key of the tokens (also their IV)
//   Ltpa_WSRSAData    base64 of 259 bytes: d (128) | e (3) | n (128) of an RSA-1024 key, each an
//                     unsigned big-endian number padded with leading zeros

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <openssl/sha.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "documents.hpp"
#include "options.hpp"
#include "store/codes.hpp"
#include "store/item.hpp"
#include "store/seal.hpp"

namespace jurixadm {
namespace {

using jurix::store::make_text;

constexpr std::string_view kAddUsage = "jurixadm ltpa add --servers NAME... --domain DOMAIN [--cookie NAME]";
constexpr std::string_view kTokenUsage = "jurixadm ltpa token --domain DOMAIN --user NAME [--expires SECONDS]";
// This text repeats the two usage lines above, so a changed option has to be changed in both
// places.
constexpr std::string_view kUsage =
    "jurixadm ltpa add --servers NAME... --domain DOMAIN [--cookie NAME]\n"
    "       jurixadm ltpa token --domain DOMAIN --user NAME [--expires SECONDS]";
// A token is valid for two hours unless --expires says otherwise.
constexpr long long kDefaultValidity = 7200;
// The server reads each item of the configuration into 500 bytes.
constexpr size_t kMaxItemBytes = 499;
constexpr size_t kAesBytes = 16;
// The widths below follow from this size: 1024 bits are 128 bytes for the modulus, and the private
// exponent is smaller than the modulus, so it fits the same width. A different key size would
// change the 259-byte layout that sign_body insists on.
constexpr int kRsaBits = 1024;
constexpr size_t kRsaPart = 128, kExponentPart = 3;

// A string whose bytes are wiped when it goes.
struct Secret {
  std::string bytes;
  // Declaring a destructor leaves the struct without an implicit move constructor, so a Secret
  // passed on by value is copied unless the copy is elided, and each copy wipes its own buffer.
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// BN_clear_free overwrites the number before releasing it, which matters for the private exponent.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string base64(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte. For the 16-byte AES key that is 4 * 6 + 1 = 25 bytes of room; the
  // call answers 24, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Appends one number of the key to the layout at a fixed width, so that a reader can cut the parts
// by position alone. On failure nothing is appended.
tl::expected<void, std::string> put_number(const EVP_PKEY* key, const char* param, size_t width, std::string& to) {
  // The pointer has to start as null: EVP_PKEY_get_bn_param then allocates the number, and the Bn
  // below takes ownership of it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return tl::unexpected(std::string("no ") + param);
  Bn bn(raw);
  std::string part(width, '\0');
  // BN_bn2binpad fills with leading zeros and fails when the number is too large, where a plain
  // conversion would give a shorter string and shift the parts behind it. The exponent 65537 comes
  // out as the three bytes 01 00 01.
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
  // The first of the pair is the AES key and the second the RSA layout, both already in base64 as
  // the document stores them.
  std::pair<Secret, Secret> keys;
  Secret aes;
  aes.bytes.assign(kAesBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(aes.bytes.data()), static_cast<int>(kAesBytes)) != 1)
    return tl::unexpected(std::string("no random source"));
  keys.first.bytes = base64(aes.bytes);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(kRsaBits), &EVP_PKEY_free);
  if (!rsa) {
    // OpenSSL keeps its errors in a queue of the thread; emptying it keeps this failure from being
    // reported by a later call that looks there.
    ERR_clear_error();
    return tl::unexpected(std::string("cannot make an RSA key"));
  }
  Secret layout;
  // The order d, e, n is the format itself: sign_body cuts the same 128 + 3 + 128 = 259 bytes by
  // offset, so a change here needs the same change there.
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
    // Bytes above 0x7f are refused whether char is signed or not: as signed values they are
    // negative and fall under the first test, as unsigned ones they meet the second.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Everything that can be judged from the command line is checked before the site is opened, and
// the keys are made only once the servers and the directory are found, so a refused command writes
// nothing.
Outcome ltpa_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {
      {"servers", OptionSpec::kList}, {"domain", OptionSpec::kValue}, {"cookie", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kAddUsage);
  if (!o) return tl::unexpected(o.error());
  if (!o->positional.empty())
    return usage_error(fmt::format("ltpa add takes no '{}' (usage: {})", o->positional[0], kAddUsage));
  auto server_names = required_list(*o, "servers", kAddUsage);
  if (!server_names) return tl::unexpected(server_names.error());
  auto domain = required(*o, "domain", kAddUsage);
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
  // The document gets the names that known_servers answers, not the words as typed.
  const std::vector<std::string>& servers = *known;
  auto db = open_directory(*site);
  if (!db) return tl::unexpected(db.error());
  auto keys = make_keys();
  if (!keys) return failure("cannot make the LTPA keys: " + keys.error());

  std::vector<jurix::store::Item> items = {make_text("Form", "LTPAConfig"),
                                           jurix::store::make_text_list("LTPA_Servers", servers),
                                           make_text("Ltpa_TokenDomain", *domain)};
  if (cookie) items.push_back(make_text("Ltpa_WSToken2CookieName", *cookie));
  // The flag marks the value as one to be sealed, and ltpa_token later reads it back through
  // unsealed_text. Both key items need it, as their values are still plain base64 here.
  items.push_back(make_text("Ltpa_WS3DESData", keys->first.bytes, jurix::store::kFlagSealed));
  items.push_back(make_text("Ltpa_WSRSAData", keys->second.bytes, jurix::store::kFlagSealed));
  // The empty list stands where `idp add` passes the documents with the same hosts; with none
  // passed, an earlier configuration of this domain stays beside the new one.
  return write_document(*site, **db, std::move(items), {},
                        fmt::format("the LTPAConfig document for {}", *domain));
}

// The plain value of a sealed text item of a configuration document.
tl::expected<Secret, std::string> unsealed_text(const jurix::store::Note& note, std::string_view name,
                                                const jurix::store::SealKey& key) {
  // The error texts here and in the helpers below are fragments such as "it has no ..." or "its
  // ...", because ltpa_token puts the name of the document in front of them.
  const jurix::store::Item* item = note.find(name);
  if (!item) return tl::unexpected(fmt::format("it has no {}", name));
  Secret out;
  // An item stored without a seal is taken as it stands, so the sealing key plays no part for it.
  if (!item->sealed()) {
    out.bytes = item->value;
    return out;
  }
  auto plain = key.unseal(item->cipher, item->type);
  if (!plain) return tl::unexpected(fmt::format("its {} does not decrypt: {}", name, plain.error().message));
  out.bytes = std::move(*plain);
  return out;
}

tl::expected<Secret, std::string> base64_decode(std::string_view text) {
  Secret out;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so the buffer is
  // sized for the padded length with a little to spare and cut down afterwards.
  out.bytes.assign(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return tl::unexpected(std::string("is no base64"));
  // The count returned includes the zero bytes that '=' stands for, so one byte is taken off for
  // each '=' at the end. The 348 characters of an RSA layout end in "==": 261 bytes are reported
  // and 259 remain. Without this the length check in sign_body would refuse a good key.
  size_t length = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.bytes.resize(length);
  return out;
}

// Answers the 20 raw bytes of the digest, not hexadecimal digits, so that the result can be hashed
// again.
std::string sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The RSA signature of the token body, made with the private key of the configuration's layout.
tl::expected<std::string, std::string> sign_body(std::string_view layout, std::string_view body) {
  // Besides refusing a damaged item, this check keeps the substr calls below within the layout; an
  // offset past its end would throw.
  if (layout.size() != kRsaPart + kExponentPart + kRsaPart)
    return tl::unexpected(fmt::format("its RSA key data are {} bytes long, not 259", layout.size()));
  auto bn = [](std::string_view bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  };
  // BN_bin2bn reads big-endian bytes, so the leading zeros written by put_number do not change the
  // values.
  Bn d = bn(layout.substr(0, kRsaPart)), e = bn(layout.substr(kRsaPart, kExponentPart)),
     n = bn(layout.substr(kRsaPart + kExponentPart));
  // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param reads them, so d, e
  // and n have to outlive that call. The layout holds no primes, and RSA can sign from n, e and d
  // alone.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!d || !e || !n || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()))
    return tl::unexpected(std::string("out of memory"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return tl::unexpected(std::string("its RSA key data form no key"));
  // From here the unique_ptr owns the key; raw stays null on the error path above, so nothing is
  // left to free there.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  // The message signed is SHA-1(body); the signature's DigestInfo carries its SHA-1.
  const std::string digest = sha1(sha1(body));
  size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    return tl::unexpected(std::string("cannot sign with its RSA key"));
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    return tl::unexpected(std::string("cannot sign with its RSA key"));
  signature.resize(length);  // as long as the modulus, leading zeros included
  return signature;
}

tl::expected<std::string, std::string> encrypt(std::string_view plain, std::string_view key) {
  // A longer key is accepted and its first 16 bytes are used; a shorter one must stop here, since
  // OpenSSL reads 16 bytes from the pointer without knowing the length.
  if (key.size() < kAesBytes) return tl::unexpected(fmt::format("its AES key is {} bytes long", key.size()));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // PKCS#7 padding adds between 1 and 16 bytes, a whole block when the text already fills its last
  // one: 300 bytes become 304, and 304 become 320.
  std::string out(plain.size() + 16, '\0');
  int n = 0, last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) != 1)
    return tl::unexpected(std::string("cannot encrypt"));
  out.resize(static_cast<size_t>(n + last));
  return out;
}

// Builds the token from the inside out: the body is signed, body, expiry and signature are joined,
// and the result is encrypted and encoded. The name and the domain are checked first, because a
// separator inside either would shift the fields for whoever reads the token.
Outcome ltpa_token(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {
      {"domain", OptionSpec::kValue}, {"user", OptionSpec::kValue}, {"expires", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kTokenUsage);
  if (!o) return tl::unexpected(o.error());
  if (!o->positional.empty())
    return usage_error(fmt::format("ltpa token takes no '{}' (usage: {})", o->positional[0], kTokenUsage));
  auto domain = required(*o, "domain", kTokenUsage);
  if (!domain) return tl::unexpected(domain.error());
  auto user = required(*o, "user", kTokenUsage);
  if (!user) return tl::unexpected(user.error());
  long long validity = kDefaultValidity;
  if (const std::string* e = o->value("expires")) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    validity = std::strtoll(e->c_str(), &end, 10);
    // The empty word needs its own test, because strtoll answers 0 for it with end already at the
    // NUL. The bounds of a thousand million seconds either way also keep the later multiplication
    // by 1000 far inside a long long. A value of -60 gives a token that expired a minute ago.
    if (e->empty() || *end != '\0' || errno == ERANGE || validity < -1000000000LL || validity > 1000000000LL)
      return failure(fmt::format("--expires '{}' is not a number of seconds (negative for a token that "
                                 "has already expired)", *e));
  }
  // The separators are looked for in the canonical name, not in the word as typed, since that is
  // the form that goes into the token.
  auto dn = canonical_name("--user", *user, false);
  if (!dn) return tl::unexpected(dn.error());
  // '$' and '%' separate the token's attributes and fields, ',' the components of its name, and
  // the user's name begins after the first '/'.
  if (dn->find_first_of("$%,") != std::string::npos)
    return failure(fmt::format("--user '{}' holds '$', '%' or ',', which a token cannot carry in a name", *dn));
  if (domain->find_first_of("$%/") != std::string::npos)
    return failure(fmt::format("--domain '{}' holds '$', '%' or '/', which a token cannot carry", *domain));
  std::string ldap_name = *dn;
  // "CN=Ann/O=Example" becomes "CN=Ann,O=Example". This has to follow the check for ',', after
  // which a comma in the name can only be a boundary between components.
  std::replace(ldap_name.begin(), ldap_name.end(), '/', ',');

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto db = open_directory(*site);
  if (!db) return tl::unexpected(db.error());
  auto found = documents(**db, "LTPAConfig", [&](const jurix::store::Note& note) {
    auto domains = values_of(note, "Ltpa_TokenDomain");
    // The comparison is exact, with case and a leading dot counting, and looks at the first value
    // of the item; a document without a domain is passed over.
    return !domains.empty() && domains.front() == *domain;
  });
  if (!found) return tl::unexpected(found.error());
  // The first of them, as the server picks the first configuration that matches a host.
  if (found->empty())
    return failure(fmt::format("the directory has no LTPAConfig document for the domain {}; add one with "
                               "`jurixadm ltpa add`", *domain));
  // The false asks for the existing key, where create_databases passes true to have one made. A
  // fresh key could not open items that were sealed with another.
  auto key = jurix::store::SealKey::of(site->env.data_dir, false);
  if (!key) return failure("cannot read the sealing key: " + key.error().message);
  auto fail = [&](const std::string& why) { return failure("the LTPAConfig document for " + *domain + ": " + why); };
  auto aes_text = unsealed_text(found->front(), "Ltpa_WS3DESData", **key);
  if (!aes_text) return fail(aes_text.error());
  auto rsa_text = unsealed_text(found->front(), "Ltpa_WSRSAData", **key);
  if (!rsa_text) return fail(rsa_text.error());
  auto aes = base64_decode(aes_text->bytes);
  if (!aes) return fail("its AES key data " + aes.error());
  auto layout = base64_decode(rsa_text->bytes);
  if (!layout) return fail("its RSA key data " + layout.error());

  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // A negative validity puts this in the past.
  const long long expire = now + validity;
  std::string realm = *domain;
  // A domain written for cookies may start with a dot, which the realm leaves out: ".example.com"
  // gives "example.com". The configuration was looked up before this with the domain as given, so
  // the dot still counts there.
  if (!realm.empty() && realm.front() == '.') realm.erase(0, 1);
  // For the domain ".example.com", the user above and a clock at 1700000000, the default validity
  // gives "expire:1700007200$u:user:example.com/CN=Ann,O=Example".
  const std::string body = fmt::format("expire:{}$u:user:{}/{}", expire, realm, ldap_name);
  auto signature = sign_body(layout->bytes, body);
  if (!signature) return fail(signature.error());
  Secret plain;
  // The body must go in byte for byte as it was signed. The expiry is repeated in milliseconds, so
  // 1700007200 in the body appears here as 1700007200000.
  plain.bytes = fmt::format("{}%{}%{}", body, expire * 1000, base64(*signature));
  auto cipher = encrypt(plain.bytes, aes->bytes);
  if (!cipher) return fail(cipher.error());
  // The token and a line feed are all that is printed on success, so a script can take the output
  // as it is.
  out(base64(*cipher) + "\n");
  return {};
}

}  // namespace

// The first word picks the command and is cut off before the rest is handed on. Without any words,
// or with an unknown one, the answer is a usage error, while a request for help counts as success.
Outcome verb_ltpa(const Args& args) {
  if (asks_for_help(args)) return show_usage(kUsage);
  if (!args.empty() && args[0] == "add") return ltpa_add(Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "token") return ltpa_token(Args(args.begin() + 1, args.end()));
  return usage_error(fmt::format("ltpa what? add or token (usage: {})", kUsage));
}

}  // namespace jurixadm
