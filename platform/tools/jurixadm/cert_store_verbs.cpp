// `keyfile add`, `acme add` and `acme rm`: the certificate store's documents.
//
// A key file is checked before it is written: every certificate of the chain must parse, the key
// must be an unencrypted private key, and it must belong to the first (leaf) certificate; a key
// file that the server would only fail on at its next TLS handshake is refused here instead.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <set>

#include "documents.hpp"
#include "options.hpp"
#include "pem.hpp"
#include "sec/objects.hpp"
#include "store/codes.hpp"
#include "store/item.hpp"
#include "text/lower_case.hpp"

namespace jurixadm {
namespace {

using jurix::store::make_text;
using jurix::store::make_text_list;
using jurix::store::Note;

constexpr std::string_view kKeyFileUsage =
    "jurixadm keyfile add --host HOST... --servers NAME... --chain FILE --key FILE";
constexpr std::string_view kAcmeUsage = "jurixadm acme add NAME CONTENT | jurixadm acme rm NAME";
constexpr std::string_view kAcmePrefix = "/.well-known/acme-challenge/";
// The server reads the chain and a challenge's content into 20000 bytes, the last for the NUL.
constexpr size_t kMaxChainBytes = 19999;
constexpr size_t kMaxContentBytes = 19999;
// Applies to each host by itself, not to the whole list.
constexpr size_t kMaxHostBytes = 255;

Outcome keyfile_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {{"host", OptionSpec::kList},
                                          {"servers", OptionSpec::kList},
                                          {"chain", OptionSpec::kValue},
                                          {"key", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kKeyFileUsage);
  if (!o) return tl::unexpected(o.error());
  if (!o->positional.empty())
    return usage_error(fmt::format("keyfile add takes no '{}' (usage: {})", o->positional[0], kKeyFileUsage));
  auto hosts = required_list(*o, "host", kKeyFileUsage);
  if (!hosts) return tl::unexpected(hosts.error());
  auto server_names = required_list(*o, "servers", kKeyFileUsage);
  if (!server_names) return tl::unexpected(server_names.error());
  auto chain_file = required(*o, "chain", kKeyFileUsage);
  if (!chain_file) return tl::unexpected(chain_file.error());
  auto key_file = required(*o, "key", kKeyFileUsage);
  if (!key_file) return tl::unexpected(key_file.error());
  // Lower-cased and without order or duplicates, so that A.example b.example and B.example
  // a.example a.example count as the same hosts. The set serves only for comparison; the document
  // stores the hosts as they were typed.
  std::set<std::string> host_set;
  for (const std::string& h : *hosts) {
    if (auto ok = check_text("--host", h, kMaxHostBytes); !ok) return ok;
    if (h.empty() || h.find(' ') != std::string::npos) return failure(fmt::format("--host '{}' is not a host name", h));
    host_set.insert(jurix::text::lower_case(h));
  }

  auto chain = read_certificates("--chain", *chain_file);
  if (!chain) return tl::unexpected(chain.error());
  // Three certificates of 2000 bytes each count as 6002. The subtraction is unsigned and needs at
  // least one certificate, as does the front() call further down.
  size_t chain_bytes = chain->pems.size() - 1;  // the NULs between the values
  for (const std::string& pem : chain->pems) chain_bytes += pem.size();
  if (chain_bytes > kMaxChainBytes)
    return failure(fmt::format("--chain {}: the chain is {} bytes long; the server reads at most {}", *chain_file,
                               chain_bytes, kMaxChainBytes));
  FileText key_text;
  if (auto r = read_pem_file("--key", *key_file, key_text); !r) return r;
  auto key = jurix::sec::load_private_key(key_text.bytes);
  if (!key) return failure(fmt::format("--key {}: {}", *key_file, key.error().message));
  // Answers 1 only when the key matches the public key in the certificate. The chain must
  // therefore start with the leaf; with an issuer first, a correct key would be refused.
  if (X509_check_private_key(chain->certs.front().get(), key->get()) != 1) {
    // A mismatch leaves an entry in OpenSSL's error queue for this thread, where a later check
    // could take it for its own.
    ERR_clear_error();
    return failure(fmt::format("--key {} does not belong to the first certificate of --chain {}", *key_file,
                               *chain_file));
  }
  // The stored text is written anew from the parsed key instead of being copied from the file, so
  // anything else in the file does not reach the document.
  auto key_pem = jurix::sec::private_key_pem(key->get());
  if (!key_pem) return failure(fmt::format("--key {}: {}", *key_file, key_pem.error().message));
  FileText sealed_pem{std::move(*key_pem)};

  // The site is opened only after all checks of the command's own input, so a bad option, chain or
  // key is refused before the store is touched.
  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto known = known_servers(*site, *server_names);
  if (!known) return tl::unexpected(known.error());
  // The document gets the names that known_servers answers, not the words given on the command
  // line.
  const std::vector<std::string>& servers = *known;
  auto db = open_cert_store(*site);
  if (!db) return tl::unexpected(db.error());
  // A renewed certificate for the same hosts takes the old one's place.
  auto same = documents(**db, "KeyFile", [&](const Note& n) {
    // The whole sets must be equal. A document for a.example and b.example is not replaced by a
    // new one for a.example alone, even though the hosts overlap.
    std::set<std::string> theirs;
    for (const std::string& h : values_of(n, "HostName")) theirs.insert(jurix::text::lower_case(h));
    return theirs == host_set;
  });
  if (!same) return tl::unexpected(same.error());
  // The items of the new document. PrivateKey alone carries the sealed flag, which keeps its value
  // out of reach of search formulas.
  std::vector<jurix::store::Item> items = {make_text("Form", "KeyFile"), make_text_list("HostName", *hosts),
                                           make_text_list("Servers", servers),
                                           make_text_list("KeyChain", chain->pems),
                                           make_text("PrivateKey", sealed_pem.bytes, jurix::store::kFlagSealed)};
  std::string label = "the KeyFile document for";
  for (const std::string& h : *hosts) label += " " + h;
  // The matching documents go along with the new items so that the write can replace them; with no
  // match the list is empty.
  return write_document(*site, **db, std::move(items), std::move(*same), label);
}

// The task answers only tokens of the ACME alphabet (base64url); a name outside it could be stored
// but never asked for.
Outcome check_token(const std::string& name) {
  if (name.empty()) return failure("the challenge name is empty");
  // The test is on single bytes, so each byte of a non-ASCII character is refused too.
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok)
      return failure(fmt::format("the challenge name '{}' holds a character outside A-Z a-z 0-9 - _", name));
  }
  return {};
}

Outcome acme(const Args& args) {
  if (args.empty() || (args[0] != "add" && args[0] != "rm"))
    return usage_error(fmt::format("acme what? (usage: {})", kAcmeUsage));
  const bool add = args[0] == "add";
  const Args rest(args.begin() + 1, args.end());
  // The first word is already taken off: add needs a name and a content, rm just the name.
  if (rest.size() != (add ? 2u : 1u))
    return usage_error(fmt::format("acme {} takes {} (usage: {})", args[0], add ? "NAME CONTENT" : "NAME", kAcmeUsage));
  // The name is checked for rm as well, so a mistyped one is reported as such and not as a missing
  // challenge.
  if (auto ok = check_token(rest[0]); !ok) return ok;
  // Documents are stored and looked up under the full request path: the token abc becomes
  // /.well-known/acme-challenge/abc.
  const std::string name = std::string(kAcmePrefix) + rest[0];
  if (add) {
    if (auto ok = check_text("the challenge content", rest[1], kMaxContentBytes); !ok) return ok;
  }

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto db = open_cert_store(*site);
  if (!db) return tl::unexpected(db.error());
  auto same = documents(**db, "AcmeChallenge", [&](const Note& n) {
    // Compared exactly, unlike host names, because upper and lower case are different characters
    // in base64url. A document with more than one ChallengeName value does not match.
    return values_of(n, "ChallengeName") == std::vector<std::string>{name};
  });
  if (!same) return tl::unexpected(same.error());
  // Adding a name that already exists hands over the old documents for replacement instead of
  // failing.
  if (add)
    return write_document(*site, **db,
                          {make_text("Form", "AcmeChallenge"), make_text("ChallengeName", name),
                           make_text("ChallengeContent", rest[1])},
                          std::move(*same), "the AcmeChallenge document " + name);
  // Removing a challenge that is not there is a failure, so a caller can tell it from a removal
  // that took place.
  if (same->empty()) return failure("no ACME challenge " + name);
  // Every document with this name is removed, should there be several. The first failure ends the
  // loop, and the removals made before it are not taken back.
  for (const Note& n : *same)
    if (auto r = (*db)->remove(n.id); !r) return failure("cannot write the certificate store: " + r.error().message);
  out(fmt::format("Removed the AcmeChallenge document {}.\n", name));
  return {};
}

}  // namespace

Outcome verb_keyfile(const Args& args) {
  // Help is answered before the words are checked, so it works without a valid command after it.
  if (asks_for_help(args)) return show_usage(kKeyFileUsage);
  if (args.empty() || args[0] != "add") return usage_error(fmt::format("keyfile what? (usage: {})", kKeyFileUsage));
  // Takes off the word add, so that keyfile_add sees only options and can refuse any positional
  // word that is left.
  return keyfile_add(Args(args.begin() + 1, args.end()));
}

Outcome verb_acme(const Args& args) {
  if (asks_for_help(args)) return show_usage(kAcmeUsage);
  return acme(args);
}

}  // namespace jurixadm
