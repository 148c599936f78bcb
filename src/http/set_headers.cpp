#include "http/set_headers.hpp"

#include "log/log.hpp"
#include "util/text.hpp"
#include "web/headers.hpp"
#include "web/response.hpp"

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

namespace {

std::vector<web::Header> fields_of(const SetHeaders::Map& headers) {
  std::vector<web::Header> fields;
  for (const auto& [name, value] : headers) fields.push_back({name, value});
  return fields;
}

}  // namespace

SetHeaders::SetHeaders(Map headers)
    : headers_(std::move(headers)), configured_(fields_of(headers_)), own_(runs_of(nullptr)) {}

SetHeaders::Runs SetHeaders::runs_of(const web::HeaderRun* from) const {
  Runs out{from ? from->id() : 0, {}};
  for (int has_cache_control = 0; has_cache_control < 2; ++has_cache_control) {
    web::Response res;
    // The answer's own Cache-Control field, which it keeps, as a stand-in before the run. (With a
    // configured one the run is never used: the answer's own field holds a configured name.)
    if (has_cache_control) res.headers().add(CACHE_CONTROL, "");
    if (from)
      for (const web::Header& f : from->fields()) res.headers().add(f.name, f.value);
    apply(res);
    if (has_cache_control) res.headers().remove(CACHE_CONTROL);
    out.to[has_cache_control] = std::make_shared<const web::HeaderRun>(res.headers().fields());
  }
  return out;
}

const SetHeaders::Runs* SetHeaders::runs_after(const web::HeaderRun& pending) const {
  if (!seen_) return nullptr;
  Seen& seen = *seen_;
  std::size_t n = seen.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (seen.runs[i].from == pending.id()) return &seen.runs[i];
  std::lock_guard lock(seen.mutex);
  n = seen.count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (seen.runs[i].from == pending.id()) return &seen.runs[i];
  if (n == Seen::kMost) return nullptr;
  seen.runs[n] = runs_of(&pending);
  seen.count.store(n + 1, std::memory_order_release);
  return &seen.runs[n];
}

void SetHeaders::on_response(const web::Request&, web::Response& res) {
  // The common answer holds none of the configured names: what apply would do to it is known
  // beforehand, as one shared run.
  web::Headers& headers = res.headers();
  bool configured = false, has_cache_control = false;
  for (const web::Header& f : headers.own_fields()) {
    configured |= configured_.contains(f.name);
    has_cache_control |= text::iequals(f.name, CACHE_CONTROL);
  }
  if (!configured) {
    if (!headers.run()) return headers.append_run(own_.to[has_cache_control].get());
    if (const Runs* runs = runs_after(*headers.run())) return headers.replace_run(runs->to[has_cache_control].get());
  }
  apply(res);
}

std::vector<std::string> SetHeaders::debug_lines() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers_) append_cut(out, "\t" + name + ": " + value, kDebugLineChars);
  return out;
}

}  // namespace tovek::http
