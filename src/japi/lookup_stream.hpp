#pragma once
// The asynchronous stream of accepted lookup matches: one blocking step of the walk, then the
// check of its match, then the next step, each on the runtime's blocking pool, so that no worker
// thread ever waits on the directory. At most one blocking task of a stream exists at a time; the
// cursor moves into each step and back.
//
// Includes the runtime's Asio headers: only for .cpp files of the login paths.
//
//   auto stream = names_lookup_stream(std::move(cursor), pelmar::check_names);
//   while (auto match = co_await stream.next()) { ... }

#include <functional>
#include <optional>
#include <utility>

#include "japi/lookup.hpp"
#include "rt/blocking.hpp"

namespace tovek::japi::lookup {

using NameCheck = std::function<bool(const LookupMatch&)>;

class LookupStream {
 public:
  LookupStream(rt::BlockingPool* pool, LookupMatches cursor, NameCheck check)
      : pool_(pool), cursor_(std::move(cursor)), check_(std::move(check)) {}

  // The next match that the check accepts, or none once the walk has ended (or failed). Not to be
  // called again while an earlier call is still pending.
  rt::Task<std::optional<LookupMatch>> next();

 private:
  rt::BlockingPool* pool_;
  std::optional<LookupMatches> cursor_;  // none once the stream has ended
  NameCheck check_;
};

// The stream over `cursor` on the blocking pool of the current runtime (or of `pool`).
LookupStream names_lookup_stream(LookupMatches cursor, NameCheck check);
LookupStream names_lookup_stream(rt::BlockingPool& pool, LookupMatches cursor, NameCheck check);

}  // namespace tovek::japi::lookup
