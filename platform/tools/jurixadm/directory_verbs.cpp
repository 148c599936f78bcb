// `server add`, `person add` and `certifier add`: the directory's documents. Each add describes
// the whole document, so adding what is already there (the same server, the same person, the same
// certifier) replaces it instead of leaving two documents that lookups would both find.

#include <fmt/format.h>

#include <cstdio>

#include "core/charset.hpp"
#include "documents.hpp"
#include "options.hpp"
#include "store/item.hpp"
#include "text/lower_case.hpp"

namespace jurixadm {
namespace {

using jurix::store::make_text;
using jurix::store::make_text_list;
using jurix::store::Note;

// The server reads each name of a person into 257 bytes and the directory type into 17.
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxDomainTypeBytes = 16;

constexpr std::string_view kServerUsage = "jurixadm server add NAME --address HOST[:PORT] [--auth-view VIEW]";
constexpr std::string_view kPersonUsage =
    "jurixadm person add FULLNAME... --mail-server NAME|'' [--short NAME]... [--internet ADDR]... "
    "[--alt NAME]... [--old-web NAME]... [--domain-type TYPE]";
constexpr std::string_view kCertifierUsage = "jurixadm certifier add --org ORG [--cross --issued-by ORG]";

// Server and person lookups use this, so typing a known name in another case replaces its document
// instead of adding a second one.
bool same_lower(std::string_view a, std::string_view b) {
  return jurix::text::lower_case(a) == jurix::text::lower_case(b);
}

// "add" and the words after it; anything else is a usage error.
tl::expected<Args, VerbError> add_words(const Args& args, std::string_view verb, std::string_view usage) {
  if (args.empty() || args[0] != "add")
    return usage_error(fmt::format("{} what? (usage: {})", verb, usage));
  return Args(args.begin() + 1, args.end());
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; a bare IPv6 address has more than one colon and no port.
Outcome check_address(std::string_view address) {
  if (auto ok = check_text("--address", address); !ok) return ok;
  auto bad = [&](const std::string& why) { return failure(fmt::format("--address '{}': {}", address, why)); };
  if (address.empty()) return bad("empty");
  if (address.find(' ') != std::string_view::npos) return bad("holds a blank");
  // An empty port means that none was given. A colon with nothing after it is therefore refused at
  // the point where the text is cut, since later it would look the same as no port.
  std::string_view host = address, port;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("no ']' after the IPv6 address");
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1", the
    // rest is ":8080" and the port "8080". "[]" leaves an empty host, which is refused further
    // down.
    host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("text after ']' that is no port");
      port = rest.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (const size_t colon = address.find(':');
             colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    // Reached with exactly one colon: "mail1:8080" splits into "mail1" and "8080". "fe80::1" has
    // two, so it never gets here and stays whole as the host.
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("no host");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("the port is not a number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing the range after each digit stops a long run of digits before the value can wrap:
      // "70000" reaches 7000, then 70000, and is refused. Leading zeros are accepted, so "0080"
      // counts as 80.
      if (value > 65535) return bad("the port is above 65535");
    }
    if (value == 0) return bad("the port is 0");
  }
  return {};
}

// Everything typed is checked before the site is opened, so a bad command line touches no
// database. The matching documents are then collected and handed to write_document, which reuses
// the first and removes the rest.
Outcome server_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {{"address", OptionSpec::kValue}, {"auth-view", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kServerUsage);
  if (!o) return tl::unexpected(o.error());
  if (o->positional.size() != 1)
    return usage_error(fmt::format("server add takes one server name (usage: {})", kServerUsage));
  auto address = required(*o, "address", kServerUsage);
  if (!address) return tl::unexpected(address.error());
  if (auto ok = check_address(*address); !ok) return ok;
  // The search and the stored item both use this canonical form, so the abbreviated and the full
  // spelling of a name lead to the same document. The last argument makes the organisation
  // mandatory.
  auto name = canonical_name("the server name", o->positional[0], true);
  if (!name) return tl::unexpected(name.error());
  // Null when the option was not given; the item is then left out. Because a replacement swaps the
  // whole item list, adding a server again without --auth-view drops the view it had.
  const std::string* view = o->value("auth-view");
  if (view) {
    if (auto ok = check_text("--auth-view", *view, kMaxNameBytes); !ok) return ok;
  }

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto db = open_directory(*site);
  if (!db) return tl::unexpected(db.error());
  // ServerName can hold several values, and a match on one of them is enough to make the document
  // a candidate for replacement.
  auto same = documents(**db, "Server", [&](const Note& n) {
    for (const std::string& v : values_of(n, "ServerName"))
      if (same_lower(v, *name)) return true;
    return false;
  });
  if (!same) return tl::unexpected(same.error());
  std::vector<jurix::store::Item> items = {make_text("Form", "Server"), make_text_list("ServerName", {*name}),
                                           make_text("NetAddress", *address)};
  if (view) items.push_back(make_text("HTTP_AuthView", *view));
  return write_document(*site, **db, std::move(items), std::move(*same), "the Server document " + *name);
}

// The first positional word identifies the person and is made canonical; the words after it are
// further names, stored as typed. As with servers, the checks on the typed values come before the
// databases are opened.
Outcome person_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {
      {"mail-server", OptionSpec::kValue}, {"short", OptionSpec::kList},   {"internet", OptionSpec::kList},
      {"alt", OptionSpec::kList},          {"old-web", OptionSpec::kList}, {"domain-type", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kPersonUsage);
  if (!o) return tl::unexpected(o.error());
  if (o->positional.empty())
    return usage_error(fmt::format("person add needs the person's full name (usage: {})", kPersonUsage));
  auto mail = required(*o, "mail-server", kPersonUsage);
  if (!mail) return tl::unexpected(mail.error());
  // An empty --mail-server is a person without a mail server: the document carries the item with
  // an empty value, as a person document does whose mail server field was left blank.
  auto mail_server = mail->empty() ? tl::expected<std::string, VerbError>(std::string())
                                   : canonical_name("--mail-server", *mail, true);
  if (!mail_server) return tl::unexpected(mail_server.error());

  // A person may have a flat name: the directory allows it, and the server warns about it at login.
  auto canonical = canonical_name("the full name", o->positional[0], false);
  if (!canonical) return tl::unexpected(canonical.error());
  // The length is tested on the canonical form, because that is what gets stored and it can be
  // longer than the typed text: "User1/Example" has 13 bytes, "CN=User1/O=Example" has 18.
  if (canonical->size() > kMaxNameBytes)
    return failure(fmt::format("the full name is {} bytes long; the server reads at most {}", canonical->size(),
                               kMaxNameBytes));
  std::vector<std::string> full_names = {*canonical};
  // Starts at 1 because the canonical form of word 0 is already in the list. It must stay first,
  // since the search below compares the first FullName value.
  for (size_t i = 1; i < o->positional.size(); ++i) {
    if (auto ok = check_text("a further full name", o->positional[i], kMaxNameBytes); !ok) return ok;
    // check_text accepts an empty string, so emptiness needs its own test here and for the list
    // options below.
    if (o->positional[i].empty()) return failure("a further full name is empty");
    full_names.push_back(o->positional[i]);
  }
  // The four repeatable options share one set of rules: valid text, at most kMaxNameBytes per
  // value, and no empty values.
  for (std::string_view option : {"short", "internet", "alt", "old-web"})
    for (const std::string& v : o->list(option)) {
      if (auto ok = check_text("--" + std::string(option), v, kMaxNameBytes); !ok) return ok;
      if (v.empty()) return failure("--" + std::string(option) + " is empty");
    }
  const std::string* domain_type = o->value("domain-type");
  if (domain_type) {
    if (auto ok = check_text("--domain-type", *domain_type, kMaxDomainTypeBytes); !ok) return ok;
  }

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto db = open_directory(*site);
  if (!db) return tl::unexpected(db.error());
  auto same = documents(**db, "Person", [&](const Note& n) {
    auto names = values_of(n, "FullName");
    // The first name alone decides identity, so two people who share a further name do not replace
    // each other. The test for an empty list guards front(), which must not be called on an empty
    // vector.
    return !names.empty() && same_lower(names.front(), *canonical);
  });
  if (!same) return tl::unexpected(same.error());

  std::vector<jurix::store::Item> items = {make_text("Form", "Person"), make_text_list("FullName", full_names),
                                           make_text("MailServer", *mail_server)};
  // Pairs the option name with the item that stores its values. A new repeatable option must also
  // be added to kSpecs and to the checking loop above.
  const std::pair<const char*, const char*> lists[] = {{"short", "ShortName"},
                                                       {"internet", "InternetAddress"},
                                                       {"alt", "AltFullName"},
                                                       {"old-web", "$AdminpOldWebName"}};
  // An option that was not given produces no item at all, so on a replacement the earlier values
  // of that item disappear.
  for (auto [option, item] : lists)
    if (!o->list(option).empty()) items.push_back(make_text_list(item, o->list(option)));
  if (domain_type) items.push_back(make_text("DomainType", *domain_type));
  if (auto r = write_document(*site, **db, std::move(items), std::move(*same), "the Person document " + *canonical);
      !r)
    return r;
  // canonical_name writes the organisation as "/O=", so a plain search finds it however the name
  // was typed. The warning comes after a successful write, goes to standard error and leaves the
  // outcome a success.
  if (canonical->find("/O=") == std::string::npos)
    std::fprintf(stderr, "jurixadm: warning: %s has no O= component; the server logs a configuration error "
                         "when this person logs in by that name\n", canonical->c_str());
  return {};
}

// An organisation as the certificate documents name it: "Example" or "O=Example".
tl::expected<std::string, VerbError> organisation(std::string_view option, std::string org) {
  // The prefix is removed before the test for '=', which would otherwise refuse "O=Example". A
  // bare "O=" becomes empty and is reported as such.
  if (org.size() >= 2 && jurix::charset::ascii_iequal(std::string_view(org).substr(0, 2), "o=")) org.erase(0, 2);
  if (auto ok = check_text(option, org); !ok) return tl::unexpected(ok.error());
  if (org.empty()) return failure(fmt::format("{} is empty", option));
  // The callers put "O=" in front of the result, so it must be a single component: "Sales/Example"
  // or "OU=Sales" would yield a name with more parts than an organisation.
  if (org.find_first_of("/=") != std::string::npos)
    return failure(fmt::format("{} '{}' is not an organisation name (it holds '/' or '=')", option, org));
  return org;
}

// Writes one of two kinds of document. Without --cross the organisation is its own issuer; with
// it, another organisation is named as issuer and the form changes to match.
Outcome certifier_add(const Args& words) {
  static constexpr OptionSpec kSpecs[] = {
      {"org", OptionSpec::kValue}, {"cross", OptionSpec::kFlag}, {"issued-by", OptionSpec::kValue}};
  auto o = parse_options(words, kSpecs, kCertifierUsage);
  if (!o) return tl::unexpected(o.error());
  if (!o->positional.empty())
    return usage_error(fmt::format("certifier add takes no '{}' (usage: {})", o->positional[0], kCertifierUsage));
  auto org_text = required(*o, "org", kCertifierUsage);
  if (!org_text) return tl::unexpected(org_text.error());
  auto org = organisation("--org", *org_text);
  if (!org) return tl::unexpected(org.error());
  const bool cross = o->has("cross");
  // The two flags differ exactly when one option was given without the other. Past this test
  // --cross implies --issued-by, which the dereference of its value below relies on.
  if (cross != o->has("issued-by"))
    return usage_error(fmt::format("--cross and --issued-by go together (usage: {})", kCertifierUsage));
  // "--org Partner --cross --issued-by Example" gives FullName "O=Partner" and IssuedBy
  // "O=Example"; "--org Example" alone gives "O=Example" for both.
  std::string issuer = *org;
  if (cross) {
    auto by = organisation("--issued-by", *o->value("issued-by"));
    if (!by) return tl::unexpected(by.error());
    issuer = *by;
  }
  const std::string type = cross ? "CrossCertificate" : "Certifier";
  const std::string full_name = "O=" + *org, issued_by = "O=" + issuer;

  auto site = open_site();
  if (!site) return tl::unexpected(site.error());
  auto db = open_directory(*site);
  if (!db) return tl::unexpected(db.error());
  auto same = documents(**db, type, [&](const Note& n) {
    // Type, subject and issuer together form the identity, so certificates for one organisation
    // from two issuers stay separate documents. Each item must hold exactly one value, and the
    // comparison is case-sensitive, unlike the one for servers and persons.
    auto t = values_of(n, "Type"), f = values_of(n, "FullName"), i = values_of(n, "IssuedBy");
    return t == std::vector<std::string>{type} && f == std::vector<std::string>{full_name} &&
           i == std::vector<std::string>{issued_by};
  });
  if (!same) return tl::unexpected(same.error());
  // The same word serves as form name and as Type value; the search above relies on both.
  std::vector<jurix::store::Item> items = {make_text("Form", type), make_text("Type", type),
                                           make_text("FullName", full_name), make_text("IssuedBy", issued_by)};
  return write_document(*site, **db, std::move(items), std::move(*same),
                        fmt::format("the {} document {} issued by {}", type, full_name, issued_by));
}

}  // namespace

// Help is answered first because add_words refuses a command line that does not start with "add".
// The person and certifier verbs keep the same order.
Outcome verb_server(const Args& args) {
  if (asks_for_help(args)) return show_usage(kServerUsage);
  auto words = add_words(args, "server", kServerUsage);
  if (!words) return tl::unexpected(words.error());
  return server_add(*words);
}

Outcome verb_person(const Args& args) {
  if (asks_for_help(args)) return show_usage(kPersonUsage);
  auto words = add_words(args, "person", kPersonUsage);
  if (!words) return tl::unexpected(words.error());
  return person_add(*words);
}

Outcome verb_certifier(const Args& args) {
  if (asks_for_help(args)) return show_usage(kCertifierUsage);
  auto words = add_words(args, "certifier", kCertifierUsage);
  if (!words) return tl::unexpected(words.error());
  return certifier_add(*words);
}

}  // namespace jurixadm
