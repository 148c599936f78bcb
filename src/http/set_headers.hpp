#pragma once
// The configured response headers: the built-in httpHeaders merged with the user's, header by
// header, put on every response; a response that chose no cache policy is made uncacheable. Every
// response of a listener gets the same, so the hook names them once, as fixed fields.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "web/hook.hpp"

namespace tovek::http {

inline constexpr std::string_view CACHE_CONTROL = "cache-control";
inline constexpr std::string_view FALLBACK_CACHE_CONTROL = "no-store, no-cache, must-revalidate, max-age=0";


// The response-header hook of both applications.
class SetHeaders : public web::Hook {
 public:
  using Map = std::map<std::string, std::string>;  // lower-case name -> value

  SetHeaders() : SetHeaders(Map{}) {}
  explicit SetHeaders(Map headers);

  // The built-in defaults' httpHeaders, then the user's (through config_get, so the defaults again
  // when the user's file has none): a string value that is blank removes the header, any other
  // replaces it. Entries that are not string pairs are skipped silently; entries that are not valid
  // header fields are skipped with a WARN naming the header. Never fails.
  static SetHeaders from_config(const config::ConfigStore& store);
  static SetHeaders from_config();

  const Map& headers() const { return headers_; }

  // The fields of every answer: each entry replaces the answer's own fields of its name and the
  // security header of that name; "cache-control" gets the fallback value on an answer that has
  // none, of its own or configured.
  std::string name() const override { return "Response Headers"; }
  unsigned kinds() const override { return web::kFields | web::kSingleton; }
  void put_fields(web::FixedFields& fields, const web::Settings& settings) override;

  // The lines of the DEBUG listing that follow "Response headers from config: ": one
  // "\t<name>: <value>" line per entry, a line longer than 100 characters cut into pieces of 100.
  std::vector<std::string> debug_lines() const;

 private:
  Map headers_;
};

}  // namespace tovek::http
