/*
 * Parses the compiled-in page templates once into an engine and renders them by name for web
 * handlers. register_templates builds the engine and stops at the first template that does not
 * parse. render_template takes the engine from the request's state, so it has to be placed there
 * first, and turns a missing engine or a failed rendering into error 500. Separately, language_tag
 * reduces a list of language identifiers to one language with an optional region.
 */
#include "http/templates/templates.hpp"

#include <kainjow/mustache.hpp>

#include <utility>

#include "http/templates/page_templates.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "web/request.hpp"

namespace tovek::http::templates {
namespace {

// The six characters that could end an attribute value or start markup or a closing tag.
std::string escape_html(const std::string& text) { return text::escape_markup(text, text::Markup::Html); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

struct TemplateEngine::Parsed {
  // The names are views taken from page_templates(), so the storage behind them has to outlive the
  // engine.
  std::vector<std::pair<std::string_view, kainjow::mustache::mustache>> templates;
};

TemplateEngine::TemplateEngine() : parsed_(std::make_unique<Parsed>()) {}
// Defaulted here and not in the header, because unique_ptr can delete a Parsed only where that
// type is complete.
TemplateEngine::~TemplateEngine() = default;
TemplateEngine::TemplateEngine(TemplateEngine&&) noexcept = default;

Expected<std::string, std::string> TemplateEngine::render(const Template& page) const {
  for (const auto& [name, parsed] : parsed_->templates) {
    if (name != page.name) continue;
    // The stored template is const and shared by all renders; the copy gives this call its own
    // error state, which is_valid reads after rendering.
    kainjow::mustache::mustache copy = parsed;
    kainjow::mustache::data data;
    for (const auto& [key, value] : page.context) data.set(key, value);
    std::string text = copy.render(data);
    if (!copy.is_valid()) return make_unexpected(copy.error_message());
    return text;
  }
  return make_unexpected("no template named \"" + std::string(page.name) + "\"");
}

Expected<std::shared_ptr<TemplateEngine>, Error> register_templates() {
  // make_shared cannot reach the private constructor; this function can, as a friend.
  std::shared_ptr<TemplateEngine> engine(new TemplateEngine());
  for (const PageTemplate& page : page_templates()) {
    kainjow::mustache::mustache parsed{std::string(page.text)};
    if (!parsed.is_valid())
      return make_unexpected(Error("Failed to parse template " + std::string(page.name) + ": " + parsed.error_message()));
    parsed.set_custom_escape(escape_html);
    engine->parsed_->templates.emplace_back(page.name, std::move(parsed));
  }
  return engine;
}

web::Outcome<web::Response> render_template(const web::Request& req, const Template& page) {
  auto engine = req.state<TemplateEngine>();
  if (!engine) {
    TLOG_ERROR(LOG_TARGET, "Template engine not initialized!");
    return web::error(web::status::InternalServerError);
  }
  auto text = engine->render(page);
  if (!text) {
    TLOG_ERROR(LOG_TARGET, "Template render failed.");
    TLOG_DEBUG(LOG_TARGET, "Template render failed: {}", text.error());
    return web::error(web::status::InternalServerError);
  }
  return web::Response::html(std::move(*text));
}

std::string request_language(const web::Request& req) { return language_tag(req.accept_languages()); }

std::string language_tag(const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return "en";
  // The web layer hands out normalised identifiers: language[-Script][-REGION][-variant...].
  const std::string& id = identifiers.front();
  std::vector<std::string_view> parts;
  // The <= lets an empty identifier or a trailing "-" still yield an empty part, so parts[0] below
  // exists in every case.
  for (std::size_t i = 0; i <= id.size();) {
    std::size_t j = id.find('-', i);
    if (j == std::string::npos) j = id.size();
    parts.emplace_back(id.data() + i, j - i);
    i = j + 1;
  }
  std::string tag(parts[0]);
  // A region stands directly after the language or after a four-character script, so two parts are
  // enough to look at. "zh-Hant-TW" skips "Hant" and gives "zh-TW"; "es-419" gives "es-419";
  // "ca-valencia" stops at the variant and gives "ca".
  for (std::size_t k = 1; k < parts.size() && k <= 2; ++k) {
    const std::string_view p = parts[k];
    const bool region = (p.size() == 2 && is_letter(p[0]) && is_letter(p[1])) ||
                        (p.size() == 3 && is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]));
    if (region) {
      tag += "-";
      tag += p;
      break;
    }
    if (p.size() != 4) break;  // not a script: no region can follow
  }
  return tag;
}

web::Response respond_with_isolation_headers(std::string text) {
  web::Response res = web::Response::text(std::move(text));
  res.set_header("cross-origin-embedder-policy", "require-corp");
  res.set_header("cross-origin-opener-policy", "same-origin");
  res.set_header("Content-Type", "text/plain");
  return res;
}

}  // namespace tovek::http::templates
