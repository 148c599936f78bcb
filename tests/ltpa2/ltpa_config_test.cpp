// The LTPA configuration of a request: its cookie, the documents found for the cookie's name (kept
// in the "ltpa-lookup" cache) and the token domain that ends the request's host.
#include <gtest/gtest.h>

#include <chrono>

#include "ltpa2/ltpa2.hpp"
#include "ltpa2/ltpa_config.hpp"
#include "pelmar/caches.hpp"
#include "support/log_capture.hpp"
#include "pelmar/ltpa_fixture.hpp"
#include "web/request.hpp"

namespace tovek::ltpa2 {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the lookup on requests built in memory, against documents that each test adds to the
// directory. The helpers reduce a result to its token domain, so that a table can compare plain
// strings.
class LtpaConfigTest : public test::LtpaDocumentsTest {
 protected:
  // An empty host or cookie string leaves the header out altogether instead of sending an empty
  // one. The default cookie value holds an equals sign, so a reader that split at every one would
  // lose part of it.
  static web::Request request(const std::string& host, const std::string& cookies = "LtpaToken2=tok=en") {
    Headers headers;
    if (!host.empty()) headers.emplace_back("Host", host);
    if (!cookies.empty()) headers.emplace_back("Cookie", cookies);
    return web::Request::make(web::Method::Get, "/tovek/userConfig.json", std::move(headers));
  }
  // The token domain chosen for `req`, "none" when LTPA does not apply.
  static std::string domain_for(const web::Request& req, const config::ConfigStore& config = config::config()) {
    auto found = find_ltpa_config(req, config);
    return found ? found->config.token_domain : "none";
  }
  // The cache hands its figures to a callback, which copies them out. Tests compare misses with an
  // earlier reading rather than with a fixed number, so counts left by earlier lookups do not
  // matter.
  static cache::CacheStats stats() {
    cache::CacheStats s;
    EXPECT_TRUE(pelmar::platform_console_cache("ltpa-lookup")->show([&](const cache::CacheStats& c) { s = c; }));
    return s;
  }
  static config::ConfigStore store(std::string_view text) {
    auto s = config::load_config(text, "/nonexistent/tovek-files");
    EXPECT_TRUE(s) << s.error().report();
    return std::move(*s);
  }
};

TEST_F(LtpaConfigTest, TheFirstTokenDomainThatEndsTheHostWins) {
  // The order of adding matters: this domain also ends mail.example.com, so it wins there over the
  // narrower document added next.
  add_document(usable(".example.com", *keys_));
  add_document(usable("mail.example.com", *other_keys_));
  add_document(usable("ample.org", *keys_));
  // A domain matches as a plain ending of the host. The leading dot in .example.com keeps
  // example.com itself out, while ample.org, which has no dot, also matches sample.org.
  const std::pair<std::string, std::string> cases[] = {
      {"mail.example.com", ".example.com"},       // both match: the first document
      {"mail.example.com:9443", ".example.com"},  // the port plays no part
      {"example.com", "none"},
      {"sample.org", "ample.org"},  // no label boundary
      {"ample.org", "ample.org"},   // the whole name
      {"MAIL.EXAMPLE.COM", "none"},  // bytes, case and all
      {"other.org", "none"},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(domain_for(request(host)), domain) << host;
  auto found = find_ltpa_config(request("www.example.com"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token, "tok=en") << "the cookie's value as the request carried it";
  // The AES key must come from the document that matched, here the first; the second document was
  // made with other_keys_.
  EXPECT_EQ(found->config.aes_key, keys_->aes());

  test::LogCapture log;
  // No host means no Host header at all, which is logged once and is no error for the caller.
  EXPECT_EQ(domain_for(request("")), "none");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO tovek::ltpa2: Request had no matching host header"}));
}

TEST_F(LtpaConfigTest, TheCookieNameComesFromTheConfiguration) {
  add_document(usable(".example.com", *keys_));
  const auto misses = stats().misses;
  test::LogCapture log;
  EXPECT_EQ(domain_for(request("www.example.com", "Other=x")), "none");
  EXPECT_EQ(stats().misses, misses) << "a request without the cookie never reaches the cache";
  // A number, a list and a null are not usable cookie names. LTPA then does not apply: there is no
  // fallback to LtpaToken2, although the request carries that cookie, and neither the log nor the
  // cache is touched.
  for (const char* text : {"ltpa:\n  cookieName: 5\n", "ltpa:\n  cookieName: [a]\n", "ltpa:\n  cookieName:\n"})
    EXPECT_EQ(domain_for(request("www.example.com"), store(text)), "none") << text;
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(stats().misses, misses);
  EXPECT_EQ(domain_for(request("www.example.com", "Mine=x"), store("ltpa:\n  cookieName: Mine\n")), ".example.com");
}

// Documents are searched by cookie name and the result is kept, an empty one too. A document added
// later therefore takes effect only after a reset.
TEST_F(LtpaConfigTest, ASearchIsKeptEvenWhenEmptyUntilTheCacheIsReset) {
  add_document(usable(".example.com", *keys_, "LtpaToken2"));
  const auto only_mine = store("ltpa:\n  cookieName: Mine\n");
  const auto req = request("www.example.com", "Mine=x");
  EXPECT_EQ(domain_for(req, only_mine), "none");
  EXPECT_EQ(stats().size, 1u) << "the empty list is kept";

  // From here a matching document exists, so an answer of "none" can only come from the kept empty
  // list.
  add_document(usable(".example.com", *keys_, "Mine"));
  const auto misses = stats().misses;
  EXPECT_EQ(domain_for(req, only_mine), "none") << "the directory is not read again";
  EXPECT_EQ(stats().misses, misses);

  // The reset drops the kept list, so the next lookup searches again and finds the document for
  // Mine.
  ASSERT_TRUE(pelmar::platform_console_cache("ltpa-lookup")->reset([] {}));
  EXPECT_EQ(stats().size, 0u);
  EXPECT_EQ(domain_for(req, only_mine), ".example.com");
}

TEST_F(LtpaConfigTest, AFailedSearchIsLoggedEachTimeAndNotKept) {
  add_document(usable(".example.com", *keys_));
  {
    // The fault lasts for this block only; the lookup after it must succeed, which shows that the
    // failure left nothing behind.
    test::Fault fault("jurix_db_open", "259");
    // The second round must log the same two lines again, which it would not do if the failed
    // search had been kept.
    for (int i = 0; i < 2; ++i) {
      test::LogCapture log;
      EXPECT_EQ(domain_for(request("www.example.com")), "none");
      const auto lines = log.lines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "WARN tovek::ltpa2: Failure to find a matching LTPA token config.");
      // Only the start of the debug line is compared, up to the error code that the fault set.
      EXPECT_EQ(lines[1].rfind("DEBUG tovek::ltpa2: Failure to find a matching LTPA token config: JurixError { code: 259", 0), 0u)
          << lines[1];
    }
    EXPECT_EQ(stats().size, 0u);
  }
  EXPECT_EQ(domain_for(request("www.example.com")), ".example.com");
}

// The stand-in's token tool mints what the reader accepts, with the keys of the domain's document.
TEST_F(LtpaConfigTest, JurixadmMintsTokensOfADomain) {
  admin({"ltpa", "add", "--servers", "CN=Server1/O=Example", "--domain", ".mint.example"});
  auto found = find_ltpa_config(request("www.mint.example", ""));
  EXPECT_FALSE(found) << "no cookie yet";

  auto minted = test::adm({"ltpa", "token", "--domain", ".mint.example", "--user", "Jane Doe/Example"});
  ASSERT_EQ(minted.status, 0) << minted.err;
  ASSERT_TRUE(minted.out.ends_with("\n"));
  // Takes off the line feed that the tool prints after the token, since a line break is not valid
  // base64 for the reader.
  const std::string token = minted.out.substr(0, minted.out.size() - 1);
  found = find_ltpa_config(request("www.mint.example", "LtpaToken2=" + token));
  ASSERT_TRUE(found);
  auto read = decode_ltpa2_token(found->token, found->config.aes_key, found->config.rsa_key);
  ASSERT_TRUE(read) << read.error().debug();
  // The short name Jane Doe/Example comes back in full form with a comma for the slash, after the
  // domain without its leading dot.
  EXPECT_EQ(read->at("u"), "user:mint.example/CN=Jane Doe,O=Example");
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const long long expire = std::stoll(read->at("expire"));
  // The default lifetime is two hours, 7200 seconds. The 100 seconds on either side absorb the
  // time between minting and this reading of the clock.
  EXPECT_GE(expire, now + 7100);
  EXPECT_LE(expire, now + 7300);

  // A negative lifetime puts the expiry a minute into the past, and the tool still mints the
  // token. The name is given in full form this time.
  auto old = test::adm({"ltpa", "token", "--domain", ".mint.example", "--user", "CN=Jane Doe/O=Example",
                        "--expires", "-60"});
  ASSERT_EQ(old.status, 0) << old.err;
  auto expired = decode_ltpa2_token(old.out.substr(0, old.out.size() - 1), found->config.aes_key, found->config.rsa_key);
  ASSERT_FALSE(expired);
  // The reader verifies the signature before the expiry, so this error also shows that the token
  // was signed with the right key.
  EXPECT_TRUE(std::holds_alternative<LtpaError::CookieExpired>(expired.error().error));

  // Each row must end with a non-zero status and have its message somewhere in the error output. A
  // comma inside a name is refused because the token uses commas to separate the parts of a name.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--domain", ".none.example", "--user", "Jane Doe/Example"}, "no LTPAConfig document for the domain"},
           {{"--domain", ".mint.example", "--user", "CN=Jane, Doe/O=Example"}, "a token cannot carry"},
           {{"--domain", ".mint.example", "--user", "Jane Doe/Example", "--expires", "soon"}, "not a number"},
           {{"--domain", ".mint.example"}, "missing --user"}}) {
    std::vector<std::string> words = {"ltpa", "token"};
    words.insert(words.end(), args.begin(), args.end());
    auto r = test::adm(words);
    EXPECT_NE(r.status, 0) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tovek::ltpa2
