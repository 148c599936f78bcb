#include <algorithm>

#include "japi/bsafe/bsafe.hpp"
#include "japi/database.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "pelmar/caches.hpp"
#include "pelmar/pelmar.hpp"

namespace tovek::pelmar {
namespace {

namespace db = japi::database;

constexpr size_t READ_LIMIT = 20000;
constexpr std::string_view ACME_PREFIX = "/.well-known/acme-challenge/";

// Opens the certificate store, searches it with `formula` and hands each found note to `visit`
// until it answers a result. Note, ID table and store are released on every path.
template <class R, class Visit>
JResult<std::optional<R>> search_cert_store(const std::string& formula, Visit visit) {
  auto store = japi::bsafe::open_cert_store();
  if (!store) return make_unexpected(std::move(store.error()));
  auto compiled = db::compile_formula(formula);
  if (!compiled) return make_unexpected(std::move(compiled.error()));
  auto table = db::search_database(*store, std::move(*compiled), std::nullopt, 0, 1);
  if (!table) return make_unexpected(std::move(table.error()));
  db::IdTableIter it(*table);
  while (auto id = it.next()) {
    auto note = db::open_note(*store, *id, 0);
    if (!note) return make_unexpected(std::move(note.error()));
    JResult<std::optional<R>> r = visit(*note);
    if (!r || *r) return r;
  }
  return std::optional<R>();
}

bool is_base64url(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

JResult<std::optional<KeyFileCerts>> find_key_file_certs(std::string_view host) {
  // The host is inserted as a quoted constant, escaped, so that no host can change what the
  // formula selects; one that holds control characters is no host and finds nothing.
  auto constant = db::formula_text_constant(host);
  if (!constant) return std::optional<KeyFileCerts>();
  const std::string formula =
      "  (Form = {KeyFile})\n"
      "& @IsMember(@LowerCase(@UserName);@LowerCase(Servers))\n"
      "& @IsMember(@LowerCase(" + *constant + ");@LowerCase(HostName))\n";
  return search_cert_store<KeyFileCerts>(formula, [](const db::Note& note)
                                                      -> JResult<std::optional<KeyFileCerts>> {
    std::string buffer(READ_LIMIT, '\0');
    const std::string item = japi::string_to_jmbcs("KeyChain");
    uint32_t n = jurix_item_get_text(note.handle(), item.c_str(), buffer.data(), READ_LIMIT);
    if (n == 0) return std::optional<KeyFileCerts>();
    n = std::min<uint32_t>(n, READ_LIMIT);
    auto chain = japi::jmbcs_to_string(buffer.data(), n);
    if (!chain) return make_unexpected(std::move(chain.error()));
    std::replace(chain->begin(), chain->end(), '\0', '\n');
    TLOG_DEBUG(LOG_TARGET, "certs len: {}", n);
    if (chain->empty()) return std::optional<KeyFileCerts>();
    auto key = japi::bsafe::read_cert_store_key(note, "PrivateKey", false);
    if (!key) return make_unexpected(std::move(key.error()));
    auto pem = japi::bsafe::key_object_as_pem(*key);
    if (!pem) return make_unexpected(std::move(pem.error()));
    return std::optional<KeyFileCerts>(KeyFileCerts{std::move(*chain), std::move(*pem)});
  });
}

JResult<std::string> find_acme_challenge(std::string_view name) {
  auto not_found = [&] {
    return make_unexpected(JurixError{0, 0, "No acme challenge found for " + std::string(name) + "."});
  };
  // Challenges are stored under their whole path; the token after the fixed prefix is what the
  // client chose, and only the token alphabet may reach the formula.
  if (name.substr(0, ACME_PREFIX.size()) != ACME_PREFIX || !is_base64url(name.substr(ACME_PREFIX.size())))
    return not_found();
  auto constant = db::formula_text_constant(name);
  if (!constant) return not_found();
  const std::string formula =
      "  (Form = {AcmeChallenge})\n& (ChallengeName = " + *constant + ")\n";
  auto found = search_cert_store<std::string>(formula, [](const db::Note& note)
                                                           -> JResult<std::optional<std::string>> {
    std::string buffer(READ_LIMIT, '\0');
    auto content = db::get_text_item(note, "ChallengeContent", buffer);
    if (!content) {
      TLOG_DEBUG(LOG_TARGET, "Error decoding acme challenge content: {}", content.error().text());
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*content));
  });
  if (!found) return make_unexpected(std::move(found.error()));
  if (!*found) return not_found();
  TLOG_DEBUG(LOG_TARGET, "Found acme challenge: {}", **found);
  return std::move(**found);
}

}  // namespace tovek::pelmar
