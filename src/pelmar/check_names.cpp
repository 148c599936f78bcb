/*
 * Decides whether a directory match really belongs to the login name that was typed.
 * login_name_matches splits the work: a name with a slash is compared with the FullName members
 * alone, while other names go to check_names. That one accepts the match outright unless
 * find_server_doc asks for stricter matching, and then tries the entry's type, its full names,
 * alternate name, internet address and old web name until one fits. Comparisons of names are made
 * on lower-cased text, so the helpers expect a login that is already lower-cased.
 */
#include "japi/names.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "pelmar/caches.hpp"
#include "pelmar/lower_case.hpp"
#include "pelmar/pelmar.hpp"

namespace tovek::pelmar {
namespace {

using japi::lookup::LookupMatch;
using japi::lookup::TextItemMembers;

// Item positions within a match, handed to NAMEGetTextItem2 and TextItemMembers. They must agree
// with the order of the items in the lookup that produced the match.
enum Item : uint16_t {
  DOMAIN_TYPE = 0,
  FULL_NAME = 1,
  ALT_FULL_NAME = 2,
  INTERNET_ADDRESS = 3,
  OLD_WEB_NAME = 4,
};

constexpr uint16_t MEMBER_BUFFER = 257;

bool is_ldap_entry(const LookupMatch& match) {
  char buffer[17] = {};
  // A failed read counts as not LDAP, so the caller goes on to compare names instead of rejecting
  // the login.
  if (JSTATUS s = NAMEGetTextItem2(match.match(), DOMAIN_TYPE, 0, buffer, sizeof buffer)) {
    TLOG_TRACE(LOG_TARGET, "NAMEGetTextItem2 (item=MAIL_DOMAINTYPE_ITEM, member=0) err={}",
               JurixError::from_status(s).text());
    return false;
  }
  auto type = japi::jmbcs_to_string(buffer, sizeof buffer);
  // Unlike the name comparisons, this one is case-sensitive.
  if (type && *type == "LDAP") {
    TLOG_DEBUG(LOG_TARGET, "Found pelmar type is LDAP");
    return true;
  }
  return false;
}

// Tries each FullName member whole, then by its common name, then abbreviated, and answers false
// only when the members run out. For the member "CN=Web User/O=Org", the login "web user" fails
// the whole comparison and fits the common name. The login "cn=web user" fits there too, through
// `stripped`.
bool full_names_match(const LookupMatch& match, const std::string& lower_login,
                      const std::string& stripped) {
  TextItemMembers members(MEMBER_BUFFER, match, FULL_NAME);
  for (unsigned n = 0;; ++n) {
    auto full = members.next();
    if (!full) return false;
    auto parsed = japi::names::parse_dn(*full);
    // A name that cannot be parsed is still compared whole and abbreviated; only the common-name
    // step is skipped.
    if (!parsed) TLOG_WARN(LOG_TARGET, "Error parsing full name: {}", parsed.error().text());
    if (lower_case(*full) == lower_login) {
      TLOG_DEBUG(LOG_TARGET, "Found match fullname: {}. (n={})", *full, n);
      // Affects the log only: a first member without an organization still matches.
      if (n == 0 && parsed && !japi::names::org_to_jmbcs(*parsed))
        TLOG_WARN(LOG_TARGET,
                  "User '{}' has no 'O' component to the first entry in their person doc. This is "
                  "a configuration error.",
                  *full);
      return true;
    }
    TLOG_TRACE(LOG_TARGET, "Fullname: {}. (n={})", *full, n);
    std::optional<std::string> cn;
    if (parsed) cn = japi::names::cn_to_jmbcs(*parsed);
    if (cn) {
      const std::string lower_cn = lower_case(*cn);
      // `stripped` is needed because the common name comes without its "CN=" prefix, which the
      // user may have typed.
      if (lower_cn == lower_login || lower_cn == stripped) {
        TLOG_TRACE(LOG_TARGET, "Found match cn: {}", lower_cn);
        return true;
      }
      TLOG_TRACE(LOG_TARGET, "CN: {} not match {} or {}", lower_cn, lower_login, stripped);
    } else {
      TLOG_TRACE(LOG_TARGET, "No CN found for: {}", lower_login);
    }
    auto abbreviated = japi::names::abbreviate_name(*full);
    if (abbreviated) {
      const std::string abbr = lower_case(*abbreviated);
      if (abbr == lower_login) {
        TLOG_TRACE(LOG_TARGET, "Found match full name abrv: {}", abbr);
        return true;
      }
      TLOG_TRACE(LOG_TARGET, "Full name abrv: {} not match {}", abbr, lower_login);
    } else {
      TLOG_WARN(LOG_TARGET, "{}", abbreviated.error().text());
    }
  }
}

// A FullName member of the match, whole or abbreviated, equals the (lower-cased) login name.
bool full_name_equals(const LookupMatch& match, const std::string& lower_login) {
  TextItemMembers members(MEMBER_BUFFER, match, FULL_NAME);
  for (unsigned n = 0;; ++n) {
    auto full = members.next();
    if (!full) return false;
    if (lower_case(*full) == lower_login) {
      TLOG_TRACE(LOG_TARGET, "Found match fullname: {}. (n={})", *full, n);
      return true;
    }
    // Lets the short form of a hierarchical name in: the login "web user/org" fits "CN=Web
    // User/O=Org" here. A member that cannot be abbreviated is logged and the next one is tried.
    auto abbreviated = japi::names::abbreviate_name(*full);
    if (!abbreviated) {
      TLOG_WARN(LOG_TARGET, "{}", abbreviated.error().text());
    } else if (lower_case(*abbreviated) == lower_login) {
      TLOG_TRACE(LOG_TARGET, "Found match full name abrv: {}", *abbreviated);
      return true;
    }
    TLOG_TRACE(LOG_TARGET, "Fullname: {} not match {}. (n={})", *full, lower_login, n);
  }
}

bool members_match(const LookupMatch& match, uint16_t item, const std::string& lower_login,
                   std::string_view found, std::string_view seen) {
  TextItemMembers members(MEMBER_BUFFER, match, item);
  for (unsigned n = 0;; ++n) {
    auto value = members.next();
    if (!value) return false;
    if (lower_case(*value) == lower_login) {
      TLOG_TRACE(LOG_TARGET, "{}{}. (n={})", found, *value, n);
      return true;
    }
    TLOG_TRACE(LOG_TARGET, "{}{}. (n={})", seen, *value, n);
  }
}

}  // namespace

bool is_hierarchical_name(std::string_view login_name) { return login_name.find('/') != std::string_view::npos; }

// The slash test and the full-name comparison use the argument, but check_names reads the login
// name kept in the match, so both must be the same name. On the slash path neither find_server_doc
// nor the LDAP test is consulted.
bool login_name_matches(const LookupMatch& match, std::string_view login_name) {
  if (!is_hierarchical_name(login_name)) return check_names(match);
  const std::string lower_login = lower_case(login_name);
  TLOG_DEBUG(LOG_TARGET, "Checking full names for: {}", lower_login);
  return full_name_equals(match, lower_login);
}

bool check_names(const LookupMatch& match) {
  const std::string& login = match.login_name();
  // Must come before the find_server_doc test, which would otherwise accept an empty name when
  // matching is not strict.
  if (login.empty()) {
    TLOG_DEBUG(LOG_TARGET, "check_names: Name is empty");
    return false;
  }
  // Without strict matching, the directory's own match is enough and no item is read.
  if (!find_server_doc()) return true;

  const std::string lower_login = lower_case(login);
  // Lower-casing first lets "CN=", "Cn=" and "cn=" all be recognized, and only at the very start
  // of the name.
  const std::string stripped = lower_login.rfind("cn=", 0) == 0 ? lower_login.substr(3) : lower_login;
  TLOG_DEBUG(LOG_TARGET, "Checking names for: {}", lower_login);

  // An LDAP entry is accepted on its type alone, before any of its names are compared.
  if (is_ldap_entry(match)) return true;
  if (full_names_match(match, lower_login, stripped)) return true;
  if (members_match(match, ALT_FULL_NAME, lower_login, "Found match alt user name: ",
                    "Alt user name: "))
    return true;
  if (members_match(match, INTERNET_ADDRESS, lower_login, "Found match internet address: ",
                    "Internet address: "))
    return true;
  if (members_match(match, OLD_WEB_NAME, lower_login, "Found match old web name: ",
                    "old web name: "))
    return true;
  return false;
}

}  // namespace tovek::pelmar
