#pragma once
// The server's own pages, "login.html" and "error.html": templates compiled into the program and
// held by one engine per web application (in its shared state), rendered with every variable
// HTML-escaped. A handler answers with a page by rendering a Template; the language of the page
// comes from the request's Accept-Language header.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/expected.hpp"
#include "web/outcome.hpp"
#include "web/response.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http::templates {

inline constexpr std::string_view LOG_TARGET = "tovek::http::templates";

// A page answer: the template's name and its variables (every value is text).
struct Template {
  std::string_view name;
  std::map<std::string, std::string> context;
};

// The parsed templates. Read-only once built; each render works on its own copy of the parsed
// template, so worker threads render side by side without a lock.
class TemplateEngine {
 public:
  ~TemplateEngine();
  TemplateEngine(TemplateEngine&&) noexcept;
  // The page, or the engine's error text (an unknown name included).
  Expected<std::string, std::string> render(const Template& page) const;

 private:
  friend Expected<std::shared_ptr<TemplateEngine>, Error> register_templates();
  struct Parsed;
  TemplateEngine();
  std::unique_ptr<Parsed> parsed_;
};

// An engine holding "login.html" and "error.html"; the parse error of either when it fails.
Expected<std::shared_ptr<TemplateEngine>, Error> register_templates();

// The page as an answer: 200 "text/html; charset=utf-8" with the rendered text. Error 500 after an
// ERROR line when the request's application has no engine or the rendering fails.
web::Outcome<web::Response> render_template(const web::Request& req, const Template& page);

// The request's language tag: language_tag of its Accept-Language entries.
std::string request_language(const web::Request& req);
// "en" for an empty list; otherwise the first identifier's language subtag, with "-" and its
// region subtag when it has one ("pt-BR", "zh-TW"); script and variants are dropped.
std::string language_tag(const std::vector<std::string>& identifiers);

// 200 with `text` as a plain text body, Content-Type "text/plain" (no charset) and the cross-origin
// isolation headers (embedder policy require-corp, opener policy same-origin).
web::Response respond_with_isolation_headers(std::string text);

}  // namespace tovek::http::templates
