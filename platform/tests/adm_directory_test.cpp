// jurixadm's directory and certificate-store verbs and the databases of init, run as a process
// against a fresh data directory and read back the way the server reads them: its own selection
// formulas, name lookups, the certificate store's key reads and sealed items.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "store_fixture.hpp"

namespace jurix::test {
namespace {

// Selects the Server document that lists this server. Both sides are lowered, so spelling in
// another case still matches, and the line break and indentation must compile as they stand.
const std::string kServerDoc = "  (Form = {Server})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(ServerName))\n";
const std::string kLtpaConfigs =
    "  (Form = {LTPAConfig})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(LTPA_Servers))\n";
// The host becomes a constant in braces and is lowered together with the HostName list, so a
// document stored for "Web.Example" is found by "web.example". A closing brace in the host would
// end the constant early.
std::string key_file_formula(const std::string& host) {
  return "  (Form = {KeyFile})\n& @IsMember(@LowerCase(@UserName);@LowerCase(Servers))\n& @IsMember(@LowerCase({" +
         host + "});@LowerCase(HostName))\n";
}
// ChallengeName is compared without @LowerCase, so the case of the token counts; the ACME test
// relies on that.
std::string acme_formula(const std::string& token) {
  return "  (Form = {AcmeChallenge})\n& (ChallengeName = {/.well-known/acme-challenge/" + token + "})\n";
}
// A certifier matches by its own name or by its issuer, a cross certificate by its issuer alone.
std::string certifier_formula(const std::string& org) {
  return "\n          ((Type = {Certifier}) & ((FullName = {O=" + org + "}) | (IssuedBy = {O=" + org +
         "})))\n        | ((Type = {CrossCertificate}) & (IssuedBy = {O=" + org + "}))\n    ";
}

// These deleters let unique_ptr own OpenSSL objects, so they are freed even when a failed ASSERT
// leaves a function early.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Lets the caller write into a memory BIO and copies the bytes out. The copy is needed because the
// pointer from BIO_get_mem_data belongs to the BIO, which is freed on return.
template <class Write>
std::string pem_text(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}
std::string pem_of(X509* x) { return pem_text([x](BIO* b) { PEM_write_bio_X509(b, x); }); }
// Without a cipher and a passphrase the key is written unencrypted, the form that `keyfile add`
// accepts.
std::string pem_of(EVP_PKEY* k) {
  return pem_text([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

// Makes a certificate for key, signed by signer and valid for 86400 seconds, one day, from now.
// Passing the same key twice gives a self-signed one. The issuer text is not checked against the
// signer, so the caller must keep the two in step.
Cert make_cert(EVP_PKEY* key, EVP_PKEY* signer, const char* subject, const char* issuer) {
  // Counts up over the whole test process, so no two certificates made here share a serial number.
  static long serial = 1;
  Cert x(X509_new());
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
  X509_sign(x.get(), signer, EVP_sha256());
  return x;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte per "=" is taken off again.
// Example: 24 characters ending in "==" decode to 18 bytes, of which 16 are kept. Text that does
// not decode gives an empty string.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n) - (text.size() >= 2 && text.substr(text.size() - 2) == "==" ? 2
                                       : !text.empty() && text.back() == '=' ? 1 : 0));
  return out;
}

// Splits at each zero byte and keeps empty parts, so n separators give n + 1 parts. An empty text
// therefore gives one empty string, not an empty list.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = s.find('\0', start)) != std::string::npos; start = nul + 1) out.push_back(s.substr(start, nul - start));
  out.push_back(s.substr(start));
  return out;
}

// A match of a name lookup, with the items the login paths ask for.
struct Person {
  std::vector<std::string> full_names;
  std::string mail_server, domain_type;
};

// Starts each test from a directory that `jurixadm init` has filled. Commands run as separate
// processes, while the reading helpers call the C interface in this process, so a test sees what
// was really stored. Handles returned by the helpers belong to the caller, who must close them.
class AdmDirectoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ok({"init"});
  }

  test::Run adm(const std::vector<std::string>& args) const { return jurixadm(data_->path(), args); }
  // The ASSERT returns from this helper only: a failed command marks the test as failed, but the
  // test body goes on.
  void ok(const std::vector<std::string>& args) const {
    test::Run r = adm(args);
    ASSERT_EQ(r.exit_code, 0) << args.front() << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
  }

  // The notes a search of the database selects, in ID order.
  static std::vector<JNOTEID> search(JHANDLE db, const std::string& formula, const char* view = nullptr,
                                     uint16_t mask = JURIX_NOTE_CLASS_DOCUMENT) {
    // The formula is converted to the platform's character set first, and the length passed on is
    // that of the converted bytes. One scratch variable takes the six results that the tests don't
    // use.
    JHANDLE f = 0;
    uint16_t scratch = 0;
    const std::string j = jmbcs(formula);
    EXPECT_EQ(jurix_formula_compile(nullptr, 0, j.data(), static_cast<uint16_t>(j.size()), &f, &scratch, &scratch,
                                    &scratch, &scratch, &scratch, &scratch),
              0)
        << formula;
    std::vector<JNOTEID> ids;
    // The callback is also called for notes that do not match, so it has to look at matched
    // itself. Returning 0 keeps the search going.
    auto collect = [](void* ctx, const JSEARCHMATCH* m) -> JSTATUS {
      if (m->matched == 1) static_cast<std::vector<JNOTEID>*>(ctx)->push_back(m->note_id);
      return 0;
    };
    EXPECT_EQ(jurix_db_search(db, f, view ? jmbcs(view).c_str() : nullptr, 0, mask, nullptr, collect, &ids, nullptr), 0);
    // The compiled formula is a memory handle of its own and is freed after the search has used
    // it.
    jurix_mem_free(f);
    return ids;
  }

  // The one note of `db` that `formula` selects, open; 0 (with a failure) when there is not exactly one.
  static JHANDLE only_note(JHANDLE db, const std::string& formula) {
    auto ids = search(db, formula);
    EXPECT_EQ(ids.size(), 1u) << formula;
    JHANDLE note = 0;
    // Opened only for a single match, so ids[0] is not read from an empty list.
    if (ids.size() == 1) {
      EXPECT_EQ(jurix_note_open(db, ids[0], 0, &note), 0);
    }
    return note;
  }

  static JHANDLE cert_store() {
    JHANDLE db = 0;
    uint64_t reserved = 0;
    EXPECT_EQ(CertStoreDbOpen(jmbcs("").c_str(), &reserved, 0, &db), 0);
    return db;
  }

  static std::vector<Person> lookup(const std::string& name, const std::string& ns) {
    // The order of these names fixes the item numbers used below: DomainType is 0, FullName 1 and
    // MailServer 5. The count of 6 in the call must follow any change here.
    static const char kItems[] = "DomainType\0FullName\0AltFullName\0InternetAddress\0$AdminpOldWebName\0MailServer";
    JHANDLE h = 0;
    std::string jns = jmbcs(ns);
    EXPECT_EQ(NAMELookup2(nullptr, 0, 1, jns.c_str(), 1, jmbcs(name).c_str(), 6, kItems, &h), 0);
    std::vector<Person> out;
    // The matches are positions inside this locked buffer, so each text is copied into a Person
    // before the buffer is unlocked and freed.
    const void* buf = jurix_mem_lock(h);
    uint16_t count = 0;
    // A null position starts each walk and a null result ends it: the outer loop goes over the
    // names, the inner one over the matches of one name.
    for (const void* n = jurix_lookup_next_name(buf, nullptr, &count); n; n = jurix_lookup_next_name(buf, n, &count))
      for (const void* m = jurix_lookup_next_match(buf, n, nullptr); m; m = jurix_lookup_next_match(buf, n, m)) {
        // Gives value k of an item, or nothing when the call fails, which is how the end of a list
        // shows.
        auto member = [m](uint16_t item, uint16_t k) -> std::optional<std::string> {
          char text[257] = {};
          if (NAMEGetTextItem2(m, item, k, text, sizeof text) != 0) return std::nullopt;
          return charset::to_utf8(text);
        };
        Person p;
        // Reads members 0, 1, 2 and so on until one is missing, so a person with two full names
        // takes three calls.
        for (uint16_t k = 0; auto v = member(1, k); ++k) p.full_names.push_back(*v);
        p.mail_server = member(5, 0).value_or("");
        p.domain_type = member(0, 0).value_or("");
        out.push_back(std::move(p));
      }
    jurix_mem_unlock(h);
    jurix_mem_free(h);
    return out;
  }

  // A certificate and its key as files of the data directory.
  Pkey key_pair(const std::string& name, EVP_PKEY* issuer_key = nullptr, const char* issuer = nullptr) {
    Pkey key(EVP_EC_gen("P-256"));
    // Without an issuer key the certificate is signed by its own key and names itself as issuer.
    Cert cert = make_cert(key.get(), issuer_key ? issuer_key : key.get(), name.c_str(), issuer ? issuer : name.c_str());
    // The PEM text is kept so that tests can build chains from it and compare it with what the
    // store gives back.
    certs_[name] = pem_of(cert.get());
    data_->write(name + ".crt", certs_[name]);
    data_->write(name + ".key", pem_of(key.get()));
    return key;
  }
  std::string file(const std::string& name) const { return path(name).string(); }

  std::map<std::string, std::string> certs_;  // PEM by name
};

// Runs the same check three times: after the first init, after an init over changed data, and
// after one over a directory without Server documents. The address passed in tells which Server
// document must be in force.
TEST_F(AdmDirectoryTest, InitMakesTheDatabasesTheServerReadsAndKeepsWhatIsThere) {
  auto check = [this](const std::string& address) {
    // This server resolves through its Server document, found with the server's own formula.
    JHANDLE server = open("Server1/Example!!");
    char a[256], b[256], host[256];
    ASSERT_EQ(JDBDbGetTcpHostName(server, a, 256, b, 256, host, 256), 0);
    EXPECT_EQ(charset::to_utf8(host), address);
    jurix_db_close(server);
    JHANDLE names = open("names");
    // Exactly one, so repeated runs of init must not add a second document for this server.
    EXPECT_EQ(search(names, kServerDoc).size(), 1u);
    jurix_db_close(names);

    jurix_db_close(cert_store());
    // The catalogue's view exists (a search naming an unknown view fails) and selects IdPConfigs.
    auto idp = store::DbFile::open(path("idpcat.jdb"));
    // An ASSERT inside the lambda leaves only the lambda, so the later calls of check still run.
    ASSERT_TRUE(idp);
    EXPECT_EQ((*idp)->view_formula("($IdPConfigs)").value(), std::optional<std::string>("Form = {IdPConfig}"));

    // The template's composite application is a design note: only a search of every class sees it.
    JHANDLE tpl = open("pernames.jtp");
    const std::string composite = "($TITLE = {Jurix Contacts Application.xml})";
    // The two searches differ only in the class mask: the note must be found among all classes and
    // be absent among the documents.
    EXPECT_EQ(search(tpl, composite, nullptr, JURIX_NOTE_CLASS_ALL).size(), 1u);
    EXPECT_TRUE(search(tpl, composite).empty());
    jurix_db_close(tpl);
    auto file = store::DbFile::open(path("pernames.jtp"));
    ASSERT_TRUE(file);
    EXPECT_FALSE((*file)->info()->title.empty());
    auto acl = (*file)->acl();
    ASSERT_TRUE(acl);
    EXPECT_TRUE(std::any_of(acl->begin(), acl->end(), [](const store::AclEntry& e) { return e.name == "-Default-"; }));
  };
  check("127.0.0.1");

  // A second init keeps the administrator's documents and makes again only what is gone.
  ok({"server", "add", "CN=Server1/O=Example", "--address", "server1.example"});
  ok({"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "CN=Server1/O=Example"});
  // The catalogue loses its whole file, while the template below keeps its file and loses its
  // notes. The next check asks for the contents of both again.
  ASSERT_TRUE(store::DbFile::remove_files(path("idpcat.jdb")));
  {
    // The inner block closes the database before init opens it in another process.
    auto tpl = store::DbFile::open(path("pernames.jtp"));
    ASSERT_TRUE(tpl);
    auto notes = (*tpl)->all_notes(false);
    ASSERT_TRUE(notes);
    for (const auto& n : *notes) ASSERT_TRUE((*tpl)->remove(n.id));
  }
  ok({"init"});
  check("server1.example");
  // Jane Doe still being there shows that the directory was kept and not built anew.
  EXPECT_EQ(lookup("Jane Doe", "$Users").size(), 1u);

  // A directory without this server's document gets one.
  {
    auto names = store::DbFile::open(path("names.jdb"));
    ASSERT_TRUE(names);
    auto servers = (*names)->ids_with_form("Server");
    ASSERT_TRUE(servers);
    for (uint32_t id : *servers) ASSERT_TRUE((*names)->remove(id));
  }
  ok({"init"});
  check("127.0.0.1");
}

// The server is added in abbreviated form and opened in lower-case canonical form, so adding and
// looking up must agree on one name whatever the spelling.
TEST_F(AdmDirectoryTest, ServerAddWritesOneDocumentPerServer) {
  ok({"server", "add", "Mail1/Example", "--address", "mail1.example:1353", "--auth-view", "($Users)"});
  JHANDLE server = open("cn=mail1/o=example!!");
  char canonical[256], a[256], b[256], host[256];
  ASSERT_EQ(jurix_db_path(server, canonical, nullptr), 0);
  // The path comes back as "CN=Mail1/O=Example!!", with the tags in capitals and the names as they
  // were added, not as they were asked for.
  EXPECT_STREQ(canonical, "CN=Mail1/O=Example!!");
  ASSERT_EQ(JDBDbGetTcpHostName(server, a, 256, b, 256, host, 256), 0);
  EXPECT_STREQ(host, "mail1.example:1353");
  jurix_db_close(server);

  // Adding the server again, in any spelling, replaces its document.
  ok({"server", "add", "CN=MAIL1/O=Example", "--address", "[::1]:1354"});
  JHANDLE names = open("names");
  // Takes one spelling of the name and lowers the stored list, so it would find two documents if
  // the second add had not replaced the first.
  const std::string mail1 = "(Form = {Server}) & @IsMember({cn=mail1/o=example}; @LowerCase(ServerName))";
  JHANDLE note = only_note(names, mail1);
  EXPECT_EQ(get_text(note, "NetAddress"), "[::1]:1354");
  // The second add gave no --auth-view. The item must be gone, so the old document is replaced as
  // a whole and not merged with the new one.
  EXPECT_EQ(get_text(note, "HTTP_AuthView"), "");
  jurix_note_close(note);
  EXPECT_EQ(search(names, kServerDoc).size(), 1u) << "this server's document is another one";
  jurix_db_close(names);
}

// One person is added with every kind of name and looked up by each of them in two namespaces. A
// second add with fewer names then shows that lookups by the dropped names stop working.
TEST_F(AdmDirectoryTest, PersonAddIsFoundByEveryKindOfName) {
  // --internet takes two values here, and the plain name after the full name is a further full
  // name.
  test::Run r = adm({"person", "add", "Jörg Müller/Backstube/Bäckerei", "Jörg Müller", "--mail-server", "Mail1/Example",
               "--short", "jmueller", "--internet", "j@example.com", "joerg@example.com", "--alt", "George Miller",
               "--old-web", "jm-old", "--domain-type", "LDAP"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The abbreviated name gets its tags by position: the first part is CN, the middle one OU and
  // the last one O.
  const std::string canonical = "CN=Jörg Müller/OU=Backstube/O=Bäckerei";
  struct Case {
    const char* name;
    // Says whether the name must be found in $Users and in ($HIGH_SECURITY_AUTH). Only the short
    // name differs between them.
    bool in_users, in_strict;
  } cases[] = {
      {"CN=Jörg Müller/OU=Backstube/O=Bäckerei", true, true},
      {"jörg müller/backstube/bäckerei", true, true},  // abbreviated
      {"JÖRG MÜLLER", true, true},                     // common name
      {"joerg@example.com", true, true},              // second internet address
      {"george miller", true, true},                  // alternate name
      {"jm-old", true, true},                         // old web name
      {"jmueller", true, false},                      // the short name is no strict key
      {"Müller", false, false},
  };
  for (const Case& c : cases) {
    // Each name is tried in both namespaces, so the eight cases make sixteen lookups.
    for (auto [ns, expected] : {std::pair{"$Users", c.in_users}, std::pair{"($HIGH_SECURITY_AUTH)", c.in_strict}}) {
      auto found = lookup(c.name, ns);
      // Also asserts the count for names that must not be found: the surname "Müller" alone gives
      // 0 in both.
      ASSERT_EQ(found.size(), expected ? 1u : 0u) << c.name << " in " << ns;
      if (!expected) continue;
      // The canonical name must come first and the additional one after it, since the comparison
      // includes the order.
      EXPECT_EQ(found[0].full_names, (std::vector<std::string>{canonical, "Jörg Müller"}));
      // Entered as "Mail1/Example", but stored and returned in canonical form.
      EXPECT_EQ(found[0].mail_server, "CN=Mail1/O=Example");
      EXPECT_EQ(found[0].domain_type, "LDAP");
    }
  }

  // The same person again replaces the document, and the index forgets the names it no longer has.
  ok({"person", "add", canonical, "--mail-server", "CN=Mail2/O=Example"});
  // The second add carried no --short, so the old short name must lead nowhere.
  EXPECT_TRUE(lookup("jmueller", "$Users").empty());
  auto again = lookup("Jörg Müller", "$Users");
  ASSERT_EQ(again.size(), 1u);
  // The common name still finds the person although it is no longer listed as a full name, because
  // it is derived from the canonical name.
  EXPECT_EQ(again[0].full_names, std::vector<std::string>{canonical});
  EXPECT_EQ(again[0].mail_server, "CN=Mail2/O=Example");
  EXPECT_EQ(again[0].domain_type, "");

  // A flat name is a directory's own business; the administrator is warned.
  r = adm({"person", "add", "CN=Nomad", "--mail-server", "Mail1/Example"});
  // The warning does not stop the command: the exit code is 0 and the lookup below finds the
  // person. A mail server without O= is refused instead, as the cases for bad input show.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: CN=Nomad has no O= component"), std::string::npos) << r.err;
  EXPECT_EQ(lookup("nomad", "($HIGH_SECURITY_AUTH)").size(), 1u);
}

// Uses two organisations with a certifier of their own and a cross certificate from one to a
// third, which covers both branches of the selection.
TEST_F(AdmDirectoryTest, CertifiersAreFoundByTheDeployBuildersSelection) {
  ok({"certifier", "add", "--org", "Example"});
  ok({"certifier", "add", "--org", "Partner", "--cross", "--issued-by", "O=Example"});
  ok({"certifier", "add", "--org", "Other"});
  // "O=Example" and "Example" must be taken for the same organisation; otherwise the search below
  // would find three notes and not two.
  ok({"certifier", "add", "--org", "O=Example"});  // the same certifier: replaced, not doubled
  JHANDLE names = open("names");
  auto example = search(names, certifier_formula("Example"));
  // The two are the certifier of Example and the cross certificate that Example issued for
  // Partner.
  EXPECT_EQ(example.size(), 2u);
  EXPECT_EQ(search(names, certifier_formula("Other")).size(), 1u);
  EXPECT_TRUE(search(names, certifier_formula("Partner")).empty()) << "a cross certificate counts for its issuer";
  // The matches come in ID order, so this opens the newest. It is the cross certificate only if
  // the replaced Example certifier does not get a later ID.
  JHANDLE cross = 0;
  ASSERT_EQ(jurix_note_open(names, example.back(), 0, &cross), 0);
  EXPECT_EQ(get_text(cross, "Type"), "CrossCertificate");
  // FullName holds the certified organisation and not the issuer, which is why the search for
  // Example finds this note through IssuedBy alone.
  EXPECT_EQ(get_text(cross, "FullName"), "O=Partner");
  jurix_note_close(cross);
  jurix_db_close(names);
}

// Adds two configurations, decrypts their key items and checks that the numbers inside work as an
// RSA key pair. It also checks that the command does not print the keys.
TEST_F(AdmDirectoryTest, LtpaKeysAreSealedAndFormAnRsaKey) {
  test::Run r = adm({"ltpa", "add", "--servers", "Server1/Example", "--domain", ".example.com", "--cookie", "LtpaToken2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The same server in another spelling. Both documents must list it in canonical form, which is
  // checked further down.
  ok({"ltpa", "add", "--servers", "CN=Server1/O=Example", "--domain", "web.example.com"});
  JHANDLE names = open("names");
  auto ids = search(names, kLtpaConfigs);
  ASSERT_EQ(ids.size(), 2u) << "every add is a configuration of its own";
  std::vector<std::string> rsa_texts;
  for (JNOTEID id : ids) {
    JHANDLE note = 0;
    ASSERT_EQ(jurix_note_open(names, id, 0, &note), 0);
    // A sealed item reads as empty here rather than as its encrypted bytes, until
    // jurix_note_decrypt has run on the open note.
    EXPECT_EQ(get_text(note, "Ltpa_WS3DESData"), "") << "sealed until decrypted";
    EXPECT_EQ(get_text(note, "Ltpa_WSRSAData"), "");
    ASSERT_EQ(jurix_note_decrypt(note, 0, nullptr), 0);
    const std::string aes = get_text(note, "Ltpa_WS3DESData", 500), rsa = get_text(note, "Ltpa_WSRSAData", 500);
    EXPECT_EQ(base64_decode(aes).size(), 16u);
    // 348 characters of Base64 are 87 groups of 4, or 261 bytes. Less 2 for the padding that
    // leaves 259, which is 128 + 3 + 128: the private exponent, the public exponent and the
    // modulus.
    EXPECT_EQ(rsa.size(), 348u);
    const std::string layout = base64_decode(rsa);
    ASSERT_EQ(layout.size(), 259u);
    rsa_texts.push_back(rsa);
    // r is the result of the first add, so its output must hold neither the RSA text nor the AES
    // text.
    EXPECT_EQ(r.out.find(rsa), std::string::npos);
    EXPECT_EQ(r.out.find(aes), std::string::npos);
    // Reads len bytes at an offset as a number with the highest byte first, the order BN_bin2bn
    // takes.
    auto num = [&layout](size_t at, size_t len) {
      return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(layout.data()) + at, static_cast<int>(len), nullptr));
    };
    // The offsets follow from the lengths: d takes bytes 0 to 127, e 128 to 130 and n 131 to 258.
    Bn d = num(0, 128), e = num(128, 3), n = num(131, 128);
    // All 1024 bits in use means that the top bit of the modulus is set, so it fills its 128 bytes
    // without a leading zero.
    EXPECT_EQ(BN_num_bits(n.get()), 1024);
    EXPECT_EQ(BN_get_word(e.get()), 65537u);
    // d undoes e: (m^e)^d = m mod n.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn m(BN_new()), c(BN_new()), back(BN_new());
    // Any number smaller than n would do, since the round trip gives the value back modulo n.
    BN_set_word(m.get(), 0x5eed1234);
    BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get());
    BN_mod_exp(back.get(), c.get(), d.get(), n.get(), ctx.get());
    EXPECT_EQ(BN_cmp(m.get(), back.get()), 0);
    EXPECT_EQ(get_text(note, "LTPA_Servers"), "CN=Server1/O=Example");
    jurix_note_close(note);
  }
  // Each add must make a key of its own, even for the same server.
  EXPECT_NE(rsa_texts[0], rsa_texts[1]);
  JHANDLE first = 0;
  // Matches are in ID order, so the first one is the configuration added first, the one with a
  // cookie name.
  ASSERT_EQ(jurix_note_open(names, ids[0], 0, &first), 0);
  EXPECT_EQ(get_text(first, "Ltpa_TokenDomain"), ".example.com");
  EXPECT_EQ(get_text(first, "Ltpa_WSToken2CookieName"), "LtpaToken2");
  jurix_note_close(first);
  jurix_db_close(names);
}

// Stores a chain and its key, reads both back through the certificate store's own calls and
// compares them with the originals. A renewal then has to replace the document.
TEST_F(AdmDirectoryTest, KeyFileHoldsTheChainLeafFirstAndAKeyOpenSslLoads) {
  Pkey ca = key_pair("ca");
  Pkey leaf = key_pair("leaf", ca.get(), "ca");
  // The leaf stands first, as the command requires: the private key is checked against the first
  // certificate of the chain.
  data_->write("chain.pem", certs_["leaf"] + certs_["ca"]);
  ok({"keyfile", "add", "--host", "Web.Example", "www.example", "--servers", "Server1/Example", "--chain",
      file("chain.pem"), "--key", file("leaf.key")});

  // Expects exactly one document for the host, so the second call also shows that the renewal left
  // no older document behind.
  auto check = [](EVP_PKEY* expected_key, const std::vector<std::string>& chain) {
    JHANDLE store = cert_store();
    JHANDLE note = only_note(store, key_file_formula("web.example"));
    ASSERT_NE(note, 0u);
    // The certificates come back as one text with a zero byte between the values, hence the split.
    // The size passed in leaves room for the 19999 bytes the server reads.
    std::vector<std::string> values = split_nul(get_text(note, "KeyChain", 20000));
    ASSERT_EQ(values.size(), chain.size());
    // The stored values lack the last line break of the PEM text, so it is put back before the
    // comparison.
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(values[i] + "\n", chain[i]) << "certificate " << i;
    JKEYOBJ key = 0;
    uint16_t scratch = 0;
    ASSERT_EQ(CertStoreReadSecKeyFromItem(note, jmbcs("PrivateKey").c_str(), 0, &key, &scratch, &scratch, &scratch), 0);
    JSECBUFFER pem{};
    ASSERT_EQ(SECGetKeyObjectAsPEM(key, &pem), 0);
    // Copied before the buffer is freed in the next step, because the text is parsed only after
    // the handles are closed.
    const std::string text = charset::to_utf8(std::string_view(pem.data, pem.length));
    jurix_sec_buffer_free(&pem);
    jurix_key_object_free(&key);
    jurix_note_close(note);
    jurix_db_close(store);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    Pkey loaded(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // On failure only the first 40 characters are shown, enough for the PEM header without
    // printing the whole key.
    ASSERT_TRUE(loaded) << text.substr(0, 40);
    // Compared with 1 and not merely tested for non-zero, because EVP_PKEY_eq reports some
    // differences with negative values.
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), expected_key), 1);
  };
  check(leaf.get(), {certs_["leaf"], certs_["ca"]});

  // A renewed certificate for the same hosts (in any order and case) takes the old one's place.
  Pkey renewed = key_pair("renewed", ca.get(), "ca");
  ok({"keyfile", "add", "--host", "WWW.EXAMPLE", "web.example", "--servers", "CN=Server1/O=Example", "--chain",
      file("renewed.crt"), "--key", file("renewed.key")});
  // The renewed file holds a single certificate, so the old chain of two must be gone and not
  // added to.
  check(renewed.get(), {certs_["renewed"]});
}

// Adds one challenge twice and another with empty content, then removes one of them. The second
// add must win, and the empty content must be kept as a valid value.
TEST_F(AdmDirectoryTest, AcmeChallengesAreFoundByTheirWholeName) {
  ok({"acme", "add", "tok-en_1", "first"});
  ok({"acme", "add", "tok-en_1", "the-content"});
  ok({"acme", "add", "empty_one", ""});
  JHANDLE store = cert_store();
  // only_note fails on two matches, so the doubled add of "tok-en_1" must have left one document,
  // holding "the-content".
  for (auto [token, content] : {std::pair{"tok-en_1", "the-content"}, std::pair{"empty_one", ""}}) {
    JHANDLE note = only_note(store, acme_formula(token));
    EXPECT_EQ(get_text(note, "ChallengeContent", 20000), content);
    jurix_note_close(note);
  }
  // The same token in capitals must not match: challenge names are case-sensitive, unlike the host
  // and server names above.
  EXPECT_TRUE(search(store, acme_formula("TOK-EN_1")).empty());
  ok({"acme", "rm", "tok-en_1"});
  EXPECT_TRUE(search(store, acme_formula("tok-en_1")).empty());
  // Removing one challenge must leave the other in place.
  EXPECT_EQ(search(store, acme_formula("empty_one")).size(), 1u);
  jurix_db_close(store);
}

// Runs each faulty command and checks its exit code, its message and its silence on standard
// output. The databases are counted once at the end, so a write by any of the commands would show
// there.
TEST_F(AdmDirectoryTest, BadInputIsOneLineNonZeroExitAndWritesNothing) {
  Pkey key = key_pair("leaf");
  // A second valid pair: its key is well formed but does not belong to the leaf certificate.
  Pkey other = key_pair("other");
  // Framed like a certificate, so the refusal has to come from reading the content and not from a
  // missing header.
  data_->write("garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  // Starts with the leaf so that the key fits the first certificate. The text then grows to at
  // least 20000 bytes, which leaves the length limit of 19999 as the reason for refusal.
  std::string long_chain = certs_["leaf"];
  while (long_chain.size() < 20000) long_chain += certs_["other"];
  data_->write("long.pem", long_chain);
  const std::vector<std::string> key_file = {"keyfile", "add", "--host", "web.example", "--servers", "Server1/Example"};
  // Puts the arguments a case varies after the common part of a `keyfile add` command.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = key_file;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string mail = "CN=Mail1/O=Example";
  struct Case {
    std::vector<std::string> args;
    // 2 stands for a command line of the wrong shape, such as a missing or unknown option; 1
    // stands for a well-formed command whose value or file is refused.
    int exit_code;
    std::string says;
  } cases[] = {
      {{"server", "add", "CN=Relay", "--address", "relay"}, 1, "'CN=Relay' has no O= component"},
      {{"server", "add", "Relay/Example"}, 2, "missing --address"},
      {{"server", "add", "Relay/Example", "--address"}, 2, "--address needs a value"},
      {{"server", "add", "Relay/Example", "--address", "relay:99999"}, 1, "above 65535"},
      {{"server", "add", "Relay/Example", "--addr", "relay"}, 2, "unknown option --addr"},
      {{"server", "rm", "Relay/Example"}, 2, "server what?"},
      {{"person", "add", "CN=Jane Doe/O=Example"}, 2, "missing --mail-server"},
      {{"person", "add", "--mail-server", mail}, 2, "needs the person's full name"},
      {{"person", "add", "CN=Jane Doe/O=Example", "--mail-server", "Mail1"}, 1, "'Mail1' has no O= component"},
      {{"person", "add", "CN=Jane/Q=Example", "--mail-server", mail}, 1, "unknown component tag"},
      {{"person", "add", "CN=Jane/O=Example", "--mail-server", mail, "--domain-type", std::string(17, 'x')}, 1,
       "reads at most 16"},
      {{"certifier", "add"}, 2, "missing --org"},
      {{"certifier", "add", "--org", "Example", "--cross"}, 2, "--cross and --issued-by go together"},
      {{"certifier", "add", "--org", "Ex/ample"}, 1, "not an organisation name"},
      {{"ltpa", "add", "--servers", "CN=Nope/O=Example", "--domain", ".example.com"}, 1,
       "unknown server CN=Nope/O=Example"},
      {{"ltpa", "add", "--servers", "Server1", "--domain", ".example.com"}, 1, "'Server1' has no O= component"},
      {{"ltpa", "add", "--servers", "Server1/Example"}, 2, "missing --domain"},
      {{"ltpa", "add", "--domain", ".example.com", "--servers"}, 2, "--servers needs at least one value"},
      {with({"--chain", file("garbage.pem"), "--key", file("leaf.key")}), 1, "not a PEM file of certificates"},
      {with({"--chain", file("leaf.key"), "--key", file("leaf.key")}), 1, "not a PEM file of certificates"},
      {with({"--chain", file("leaf.crt"), "--key", file("garbage.pem")}), 1, "no unencrypted PEM private key"},
      {with({"--chain", file("leaf.crt"), "--key", file("other.key")}), 1, "does not belong to the first certificate"},
      {with({"--chain", file("missing.pem"), "--key", file("leaf.key")}), 1, "cannot read the file"},
      {with({"--chain", file("long.pem"), "--key", file("leaf.key")}), 1, "the server reads at most 19999"},
      {with({"--key", file("leaf.key")}), 2, "missing --chain"},
      {{"keyfile", "add", "--host", "web.example", "--servers", "CN=Nope/O=Example", "--chain", file("leaf.crt"),
        "--key", file("leaf.key")},
       1, "unknown server CN=Nope/O=Example"},
      {{"acme", "add", "a}b", "x"}, 1, "outside A-Z a-z 0-9 - _"},
      {{"acme", "add", "token"}, 2, "acme add takes NAME CONTENT"},
      {{"acme", "rm", "nothere"}, 1, "no ACME challenge /.well-known/acme-challenge/nothere"},
  };
  for (const Case& c : cases) {
    test::Run r = adm(c.args);
    std::string shown;
    // The whole command goes into the failure messages, because the cases have no names of their
    // own.
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << shown << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << "\n" << r.err;
    // One line break means one line of message, so neither a usage text nor a second error may
    // follow it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  for (const char* db : {"names.jdb", "certstore.jdb"}) {
    auto file = store::DbFile::open(path(db));
    ASSERT_TRUE(file);
    // The directory must still hold just the Server document from init, and the certificate store
    // nothing at all.
    EXPECT_EQ((*file)->all_notes(false)->size(), std::string(db) == "names.jdb" ? 1u : 0u) << db;
  }

  // A data directory from before the databases existed is told to run init.
  ASSERT_TRUE(store::DbFile::remove_files(path("certstore.jdb")));
  // The command itself is valid, so the missing database is the only thing left to refuse, and the
  // message has to name the remedy.
  test::Run r = adm({"acme", "add", "token", "content"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("has no certstore.jdb; run `jurixadm init`"), std::string::npos) << r.err;
}

// Needs a directory with a chosen setting and no init run before it, so it stands outside the
// fixture.
TEST(AdmInitSettings, AServerNameThatIsNotCanonicalIsRefusedWithTheFix) {
  // @ServerName is the setting as written, so the Server document could never be found for it.
  DataDir dir("ServerName=Server1/Example\n");
  test::Run r = jurixadm(dir.path(), {"init"});
  EXPECT_EQ(r.exit_code, 1);
  // The message must give the whole command with the canonical name already worked out from
  // "Server1/Example".
  EXPECT_NE(r.err.find("`jurixadm set ServerName CN=Server1/O=Example`"), std::string::npos) << r.err;
  // The setting is accepted in lower case and init then succeeds: the name has to have its tags,
  // but their letter case does not matter.
  ASSERT_EQ(jurixadm(dir.path(), {"set", "ServerName", "cn=server1/o=example"}).exit_code, 0);
  r = jurixadm(dir.path(), {"init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace jurix::test
