#pragma once
// The configured response headers: the built-in httpHeaders merged with the user's, header by
// header, put on every response; a response that chose no cache policy is made uncacheable.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "web/headers.hpp"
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

  // The response step: every entry replaces the fields of its name (whatever the route, an error
  // handler or an earlier hook set), then "cache-control" gets the fallback value when nothing set
  // one. `Response` has set_header(name, value) and has_header(name), names case-insensitive.
  template <class Response>
  void apply(Response& res) const {
    for (const auto& [name, value] : headers_) res.set_header(name, value);
    if (!res.has_header(CACHE_CONTROL)) res.set_header(CACHE_CONTROL, std::string(FALLBACK_CACHE_CONTROL));
  }

  std::string name() const override { return "Response Headers"; }
  unsigned kinds() const override { return web::kResponse | web::kSingleton; }
  void on_response(const web::Request& req, web::Response& res) override;

  // The lines of the DEBUG listing that follow "Response headers from config: ": one
  // "\t<name>: <value>" line per entry, a line longer than 100 characters cut into pieces of 100.
  std::vector<std::string> debug_lines() const;

 private:
  // What apply makes of an answer whose own fields hold no configured name, with its added fields
  // as one shared run: the configured fields, and the fallback cache policy unless the answer
  // holds one ([1]) or none was configured.
  struct Runs {
    std::uint64_t from = 0;  // the id of the run that was pending; 0 for the own runs
    std::shared_ptr<const web::HeaderRun> to[2];  // [the answer has a Cache-Control field]
  };
  Runs runs_of(const web::HeaderRun* from) const;
  // The runs for a pending run (the security headers' one, a few in all), made on first sight.
  const Runs* runs_after(const web::HeaderRun& pending) const;

  Map headers_;
  web::HeaderRun configured_;  // the entries, for their names
  Runs own_;
  struct Seen {
    static constexpr std::size_t kMost = 4;
    std::mutex mutex;  // held while an entry is added; readers look only below `count`
    std::atomic<std::size_t> count{0};
    std::array<Runs, kMost> runs;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace tovek::http
