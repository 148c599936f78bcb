// The session store's memory per session: the heap in use after filling a store of N sessions
// (each with a user name, a home server and a return URL of usual lengths) less the heap before
// the store was made, divided by N. The store reserves its room for `session_cache_size` entries
// when it is made, so the figure includes that room.
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "http/session/session_store.hpp"

namespace {

using namespace tovek::http::session;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

double bytes_per_session(std::size_t n) {
  const std::size_t before = heap_in_use();
  {
    SessionConfig config;
    config.cache_size = n;
    auto store = make_session_store(config);
    for (std::size_t i = 0; i < n; ++i) {
      TovekSessionState s;
      s.user = "Person " + std::to_string(100000 + i) + "/Sales/Example";
      s.home_server_cn = "Mail1/Example";
      s.return_url = "/tovek/#/auth=true";
      insert_session(*store, Uuid::new_v7(), std::make_shared<SessionState>(std::move(s)));
    }
    const std::size_t after = heap_in_use();
    return static_cast<double>(after - before) / static_cast<double>(n);
  }
}

}  // namespace

int main() {
  for (std::size_t n : {10000, 100000})
    std::printf("session store: %zu sessions, %.0f bytes per session (goal: under 1024)\n", n, bytes_per_session(n));
  return 0;
}
