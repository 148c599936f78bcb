#include "http/set_headers.hpp"

#include "log/log.hpp"
#include "util/text.hpp"
#include "web/fixed_fields.hpp"
#include "web/headers.hpp"

namespace tovek::http {
namespace {

constexpr std::string_view LOG_TARGET = "tovek::http::set_headers";
constexpr size_t kDebugLineChars = 100;

using config::Value;

// Enters one configured pair unless it cannot be sent as a header field: a value with CR or LF
// would end the header early and let the configuration write headers or a body of its own.
void enter(SetHeaders::Map& map, const std::string& name, const std::string& value) {
  if (!web::is_valid_header_name(name)) {
    TLOG_WARN(LOG_TARGET, "Skipping configured response header {}: not a valid header name.", text::quoted(name));
    return;
  }
  if (!web::is_valid_header_value(value)) {
    TLOG_WARN(LOG_TARGET, "Skipping configured response header {}: its value holds a control character.",
              text::quoted(name));
    return;
  }
  map[text::ascii_lower(name)] = value;
}

// `line` as pieces of at most `max` characters each (UTF-8 sequences are never split).
void append_cut(std::vector<std::string>& out, std::string_view line, size_t max) {
  size_t chars = 0, start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;  // continuation byte
    if (chars == max) {
      out.emplace_back(line.substr(start, i - start));
      start = i;
      chars = 0;
    }
    ++chars;
  }
  out.emplace_back(line.substr(start));
}

}  // namespace

SetHeaders SetHeaders::from_config(const config::ConfigStore& store) {
  Map map;
  // The built-in defaults first, straight from the default document: a user file that lists one
  // header keeps the other defaults.
  if (const Value* defaults = store.defaults().find("httpHeaders"))
    if (const auto* pairs = defaults->as_mapping())
      for (const auto& [k, v] : *pairs)
        if (k.as_string() && v.as_string()) enter(map, *k.as_string(), *v.as_string());

  auto user = config::config_get(store, "httpHeaders");
  if (user && (*user)->as_mapping()) {
    for (const auto& [k, v] : *(*user)->as_mapping()) {
      const std::string* name = k.as_string();
      const std::string* value = v.as_string();
      if (!name || !value) continue;
      if (text::trim(*value).empty())
        map.erase(text::ascii_lower(*name));
      else
        enter(map, *name, *value);
    }
  }

  SetHeaders out(std::move(map));
  if (log::enabled(log::Level::Debug, LOG_TARGET))
    log::emit_block(log::Level::Debug, LOG_TARGET, "Response headers from config: ", out.debug_lines());
  return out;
}

SetHeaders SetHeaders::from_config() { return from_config(config::config()); }

SetHeaders::SetHeaders(Map headers) : headers_(std::move(headers)) {}

void SetHeaders::put_fields(web::FixedFields& fields, const web::Settings&) {
  for (const auto& [name, value] : headers_) fields.replace(name, value);
  fields.fill(CACHE_CONTROL, std::string(FALLBACK_CACHE_CONTROL));
}

std::vector<std::string> SetHeaders::debug_lines() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers_) append_cut(out, "\t" + name + ": " + value, kDebugLineChars);
  return out;
}

}  // namespace tovek::http
