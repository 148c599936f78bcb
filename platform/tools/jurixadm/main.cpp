/*
 * Runs one administrative command per process: the first word picks a row of a fixed table, and
 * the words after it go to that row's function. The function returns an Outcome, which holds
 * either success or an error with a message and an exit code, and main() alone turns that into
 * standard error text and the process status. Help is answered before the table is searched, so it
 * needs no row. The `show` verb splits once more on its own first word. Text meant for standard
 * output goes through out(), which the verbs in other files call as well.
 */
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "core/fileio.hpp"
#include "jurixadm.hpp"

namespace jurixadm {
namespace {

// Printed whole by main() for help and for a call without words. It is kept apart from kVerbs, so
// a new verb needs both a row there and an entry here.
constexpr const char* kUsage =
    "usage: jurixadm VERB [ARGUMENTS]\n"
    "\n"
    "The data directory is $JURIX_DATA, else ./data.\n"
    "\n"
    "  init [--server NAME]     create the data directory, its settings (ServerName, default\n"
    "                           CN=Server1/O=Example) and databases; on an initialised directory\n"
    "                           only what is missing is made\n"
    "  set NAME VALUE           set a setting in jurix.ini\n"
    "  unset NAME               remove a setting\n"
    "  show settings            the settings, one NAME=VALUE a line\n"
    "  show tasks               the status lines of the running tasks\n"
    "  show stat [FACILITY]     the statistics of the running tasks, FACILITY.NAME = VALUE\n"
    "  tell TASK WORDS...       send the words as one console command to the task (its queue\n"
    "                           MQ$TASK); `tell TASK quit` also asks the task to stop\n"
    "  stop TASK                ask the task to stop\n"
    "  console                  print the server console log and follow it (Ctrl-C ends)\n"
    "  db list                  the databases (.jdb, .jtp) of the data directory with their titles\n"
    "  db dump DB               every note of a database with its class, IDs and typed items\n"
    "  server add NAME --address HOST[:PORT] [--auth-view VIEW]\n"
    "                           a Server document (replaces the one of that server)\n"
    "  person add FULLNAME... --mail-server NAME|'' [--short NAME]... [--internet ADDR]...\n"
    "             [--alt NAME]... [--old-web NAME]... [--domain-type TYPE]\n"
    "                           a Person document (replaces the one of that first full name);\n"
    "                           --mail-server '' for a person without a mail server\n"
    "  certifier add --org ORG [--cross --issued-by ORG]\n"
    "                           a Certifier or CrossCertificate document\n"
    "  ltpa add --servers NAME... --domain DOMAIN [--cookie NAME]\n"
    "                           an LTPAConfig document with freshly made, sealed keys\n"
    "  ltpa token --domain DOMAIN --user NAME [--expires SECONDS]\n"
    "                           print a single-sign-on token for the user, made with the keys of\n"
    "                           the domain's LTPAConfig document and valid for SECONDS (default\n"
    "                           7200; 0 or less gives a token that has already expired)\n"
    "  keyfile add --host HOST... --servers NAME... --chain FILE --key FILE\n"
    "                           a KeyFile document of the certificate store (replaces the one\n"
    "                           of the same hosts)\n"
    "  acme add NAME CONTENT    an ACME challenge answer; acme rm NAME removes it\n"
    "  idp add --host HOST... --provider-id URL --sso URL [--slo URL] [--company NAME]\n"
    "          --entity-id ID --idp-cert FILE --sp-key FILE [--disable]\n"
    "                           an IdPConfig document of the IdP catalogue: SAML login for\n"
    "                           the hosts through the IdP (replaces the one of the same hosts)\n"
    "  help                     this text\n";

// One row of the verb table. The function receives only the words after the verb, never the verb
// itself.
struct Verb {
  std::string_view name;
  Outcome (*run)(const Args&);
};

// main() searches this from the top and runs the first row whose name is equal, so names must be
// unique and are matched with case and in full: "Show" or "sho" finds nothing.
constexpr Verb kVerbs[] = {
    {"init", verb_init},   {"set", verb_set},   {"unset", verb_unset},
    {"show", verb_show},   {"tell", verb_tell}, {"stop", verb_stop},
    {"console", verb_console}, {"db", verb_db},
    {"server", verb_server},
    {"person", verb_person},
    {"certifier", verb_certifier},
    {"ltpa", verb_ltpa},
    {"keyfile", verb_keyfile},
    {"acme", verb_acme},
    {"idp", verb_idp},
};

}  // namespace

// Hands over the exact byte count and adds no line feed, so callers end their own lines.
void out(const std::string& text) { jurix::fileio::write_fully(STDOUT_FILENO, text.data(), text.size()); }

// A second dispatch in the style of main(): `show stat X` arrives here as {"stat", "X"} and
// show_stat() gets {"X"}. Each target checks the number of its own words.
Outcome verb_show(const Args& args) {
  if (args.empty()) return usage_error("show what? settings, tasks or stat");
  // The empty case has returned above; without that, begin() + 1 would lie past the end.
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "settings") return show_settings(rest);
  if (args[0] == "tasks") return show_tasks(rest);
  if (args[0] == "stat") return show_stat(rest);
  return usage_error("cannot show '" + args[0] + "'; try settings, tasks or stat");
}

}  // namespace jurixadm

int main(int argc, char** argv) {
  using namespace jurixadm;
  // argc is tested first because argv[1] is not a word when only the program name is given.
  if (argc < 2 || std::string_view(argv[1]) == "help" || std::string_view(argv[1]) == "--help" ||
      std::string_view(argv[1]) == "-h") {
    out(kUsage);
    return 0;
  }
  const std::string_view name = argv[1];
  // argc is at least 2 here, so the range is valid, and it is empty for a verb without arguments.
  const Args args(argv + 2, argv + argc);
  for (const Verb& v : kVerbs) {
    if (v.name != name) continue;
    Outcome r = v.run(args);
    // An Outcome tests true on success. Errors go to standard error, which leaves standard output
    // to the verb's own text, and the exit code comes from the error so that a script can tell
    // kinds of failure apart.
    if (r) return 0;
    std::fprintf(stderr, "jurixadm: %s\n", r.error().message.c_str());
    return r.error().exit_code;
  }
  std::fprintf(stderr, "jurixadm: unknown verb '%s'; see `jurixadm help`\n", argv[1]);
  return kExitUsage;
}
