// The page templates, the request's language and the error pages.
#include "http/templates/templates.hpp"

#include <gtest/gtest.h>

#include "http/app_fixture.hpp"
#include "http/templates/error_pages.hpp"
#include "support/log_capture.hpp"
#include "web/request.hpp"

namespace tovek::http::templates {
namespace {

using test::body_of;
using test::header_of;
using test::title_of;

// Follows a request from its Accept-Language header to the HTML it gets back. The language table
// calls request_language on a bare request, and the template tests render through an engine taken
// straight from register_templates. The error tests send requests through an application, where an
// unmatched path or a failing route reaches a catcher that renders the page. Those catchers depend
// on an engine managed by the application before it is prepared, which the last test shows by
// leaving it out once. A null header sends no Accept-Language at all, unlike an empty one.
std::string tag_of(const char* accept_language) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (accept_language) headers.emplace_back("Accept-Language", accept_language);
  return request_language(web::Request::make(web::Method::Get, "/", headers));
}

// An entry without a weight counts as 1, so in "de;q=0.5, pt-br" the second one wins, and its
// region comes back in upper case. A script subtag is dropped: zh-Hant-TW gives zh-TW, and zh-Hans
// gives plain zh.
TEST(RequestLanguage, Table) {
  struct Case {
    const char* header;
    const char* tag;
  } cases[] = {
      {nullptr, "en"},
      {"fr-CA,fr;q=0.9", "fr-CA"},
      {"de;q=0.5, pt-br", "pt-BR"},
      {"zh-Hant-TW", "zh-TW"},
      {"zh-Hans", "zh"},
      {"zh_hant_tw", "zh-TW"},
      {"es-419", "es-419"},
      {"*, 12, x", "en"},  // no valid identifier
      {"", "en"},
      {"xx", "xx"},
      {"sl-rozaj-biske", "sl"},
      {"da;q=0.1, sv;q=0.8, nb;q=0.8", "sv"},  // equal weights keep their order
      {"\"><script>", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_of(c.header), c.tag) << (c.header ? c.header : "(none)");
}

TEST(PageTemplates, EveryVariableIsEscapedAndTheLayoutIsAsTheScriptExpects) {
  auto engine = register_templates();
  ASSERT_TRUE(engine) << engine.error().report();
  Template page{"login.html", {{"lang", "de"}, {"version", "1.2.3"}, {"title", "T"}, {"return_url", "\"><script>'&/"}}};
  auto text = (*engine)->render(page);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("<html lang=de>"), std::string::npos);
  EXPECT_NE(text->find("<meta qlmr-version=1.2.3>"), std::string::npos);
  // The value stands inside a quoted attribute, so the double quote must become an entity or it
  // would end the attribute early. The apostrophe and the slash are escaped as well.
  EXPECT_NE(text->find("value=\"&quot;&gt;&lt;script&gt;&#x27;&amp;&#x2F;\""), std::string::npos) << *text;
  // The trailing apostrophe ties this search to the value passed in, not to a script element of
  // the template's own.
  EXPECT_EQ(text->find("<script>'"), std::string::npos);
  for (const char* part : {"id=\"login-form\"", "name=\"USERID\"", "id=\"error-message\"", "name=\"return_url\"",
                           "name=\"URL\" value=\"/\"", "src=\"/static/login.js\" defer"})
    EXPECT_NE(text->find(part), std::string::npos) << part;
  EXPECT_EQ(text->find("password"), std::string::npos);

  // Only two variables are given, so this also requires error.html to render when nothing else is
  // set.
  auto error = (*engine)->render({"error.html", {{"error", "E:"}, {"message", "M"}}});
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("<div class=\"error typography-body2\" id=\"error\">E:<br>M</div>"), std::string::npos);
  EXPECT_NE(error->find("href=\"../static/style.css\""), std::string::npos);
  // An unknown template name comes back as an error in the result, not as an empty page.
  EXPECT_FALSE((*engine)->render({"missing.html", {}}));
}

TEST(PageTemplates, IsolationAnswerIsPlainTextWithOneValueOfEachHeader) {
  auto res = respond_with_isolation_headers("ok");
  EXPECT_EQ(res.status().code, 200);
  // get_all returns every value under a name, so a header added twice gives two elements and fails
  // here, where looking up a single value would not show it.
  EXPECT_EQ(res.headers().get_all("Content-Type"), std::vector<std::string_view>{"text/plain"});
  EXPECT_EQ(res.headers().get_all("cross-origin-embedder-policy"), std::vector<std::string_view>{"require-corp"});
  EXPECT_EQ(res.headers().get_all("cross-origin-opener-policy"), std::vector<std::string_view>{"same-origin"});
}

// Turns the path segment into the status the route fails with, so /fail/401 leads to the catcher
// for 401. std::stoi throws on text that does not start with a number, so the segment has to be
// numeric.
web::Task<web::Outcome<web::Response>> fail_with(web::Request& req) {
  WEB_TRY(code, req.param("code"));
  co_return web::error(web::Status{static_cast<uint16_t>(std::stoi(code))});
}

// The error pages answer with their own status, in the request's language, whose tag they carry
// even when the table lacks it.
TEST(ErrorPages, StatusAndLanguageTable) {
  test::TestApp app;
  ASSERT_TRUE(app.ready());
  struct Case {
    const char* target;
    const char* language;
    int status;
    const char* lang;
    const char* title;
    const char* error;
  } cases[] = {
      {"/no/such/path", "de", 404, "de", "Nicht gefunden", "Fehler:"},
      {"/no/such/path", nullptr, 404, "en", "Not Found", "Error:"},
      {"/no/such/path", "xx", 404, "xx", "Not Found", "Error:"},
      {"/no/such/path", "pt-BR", 404, "pt-BR", "Não encontrado", "Erro:"},
      {"/no/such/path", "pt-PT", 404, "pt-PT", "Not Found", "Error:"},
      {"/no/such/path", "zh-TW", 404, "zh-TW", "找不到", "錯誤："},
      {"/tovek/jurix?link=a%20b", "fr", 500, "fr", "Erreur interne du serveur", "Erreur :"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.language) headers.emplace_back("Accept-Language", c.language);
    auto res = app.get(c.target, headers);
    EXPECT_EQ(res.status().code, c.status) << c.target << " " << c.lang;
    EXPECT_EQ(header_of(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(title_of(res), c.title) << c.lang;
    // The closing bracket pins the whole tag: without it an expected "de" would also match
    // "de-AT".
    EXPECT_NE(body_of(res).find(std::string("<html lang=") + c.lang + ">"), std::string::npos) << c.lang;
    EXPECT_NE(body_of(res).find(std::string("id=\"error\">") + c.error + "<br>"), std::string::npos) << c.lang;
  }
}

TEST(ErrorPages, UnauthorizedKeepsItsStatusAndAMissingEngineFallsBackWithoutALoop) {
  web::App app(web::Settings{});
  app.mount("/", {web::Route{.name = "fail", .method = web::Method::Get, .uri = "/fail/<code>", .handler = fail_with}});
  app.register_catcher("/", web::status::NotFound, not_found);
  app.register_catcher("/", web::status::InternalServerError, internal_error);
  app.register_catcher("/", web::status::Unauthorized, unauthorized);
  boost::asio::io_context io;
  auto server = test::run_task(io, std::move(app).prepare());
  ASSERT_TRUE(server);
  // No engine in this application: each page fails, the 500 handler fails too, the framework answers.
  test::LogCapture log;
  auto req = web::Request::make(web::Method::Get, "/fail/401");
  auto res = test::run_task(io, server->respond(req));
  EXPECT_EQ(res.status().code, 500);
  // One line comes from the 401 page and one from the 500 page tried after it. A third would mean
  // that a failed 500 handler was called again.
  EXPECT_EQ(log.count_containing("ERROR tovek::http::templates: Template engine not initialized!"), 2u);

  web::App app2(web::Settings{});
  app2.mount("/", {web::Route{.name = "fail", .method = web::Method::Get, .uri = "/fail/<code>", .handler = fail_with}});
  // The engine has to be handed over before prepare() consumes the application. With it in place
  // the 401 page renders, so no 500 catcher is registered this time.
  app2.manage(register_templates().value());
  app2.register_catcher("/", web::status::Unauthorized, unauthorized);
  auto server2 = test::run_task(io, std::move(app2).prepare());
  ASSERT_TRUE(server2);
  auto req2 = web::Request::make(web::Method::Get, "/fail/401");
  auto page = test::run_task(io, server2->respond(req2));
  EXPECT_EQ(page.status().code, 401);
  EXPECT_EQ(title_of(page), "Unauthorized");
}

}  // namespace
}  // namespace tovek::http::templates
