#include "japi/lookup_stream.hpp"

#include <exception>
#include <string>

#include "log/log.hpp"
#include "util/error.hpp"

namespace tovek::japi::lookup {
namespace {

constexpr std::string_view FILTER_TARGET = "tovek::pelmar";

}  // namespace

rt::Task<std::optional<LookupMatch>> LookupStream::next() {
  if (cursor_ && !pool_) {
    cursor_.reset();
    TLOG_ERROR(LOG_TARGET, "Error in lookup result stream: no runtime to run the lookup on");
  }
  while (cursor_) {
    // Match stage: one step of the walk on the blocking pool. The cursor travels with the job.
    // Each job is a named local, never a lambda written inside the co_await: g++ 12 destroys such
    // a closure twice, and each of these owns a reference to the shared lookup result.
    auto walk = [c = std::move(*cursor_)]() mutable {
      auto m = c.next();
      return std::pair<LookupMatches, std::optional<LookupMatch>>(std::move(c), std::move(m));
    };
    std::optional<std::pair<LookupMatches, std::optional<LookupMatch>>> step;
    std::exception_ptr failure;
    try {
      step = co_await rt::spawn_blocking(*pool_, std::move(walk));
    } catch (...) {
      failure = std::current_exception();
    }
    cursor_.reset();
    if (failure) {
      TLOG_ERROR(LOG_TARGET, "Error in lookup result stream: {}", what_of(failure, "unknown failure"));
      co_return std::nullopt;
    }
    if (!step->second) co_return std::nullopt;  // the walk has ended
    cursor_.emplace(std::move(step->first));

    // Filter stage: the check of this match, also on the blocking pool.
    auto filter = [check = check_, m = std::move(*step->second)]() mutable {
      bool ok = check(m);
      return std::pair<bool, LookupMatch>(ok, std::move(m));
    };
    std::optional<std::pair<bool, LookupMatch>> verdict;
    try {
      verdict = co_await rt::spawn_blocking(*pool_, std::move(filter));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      TLOG_WARN(FILTER_TARGET, "Error checking names: {}", what_of(failure, "unknown failure"));
      continue;
    }
    if (verdict->first) co_return std::move(verdict->second);
  }
  co_return std::nullopt;
}

LookupStream names_lookup_stream(rt::BlockingPool& pool, LookupMatches cursor, NameCheck check) {
  return LookupStream(&pool, std::move(cursor), std::move(check));
}

LookupStream names_lookup_stream(LookupMatches cursor, NameCheck check) {
  // Outside a runtime there is no pool: the stream then ends at its first step with the ERROR line.
  rt::Runtime* runtime = rt::Runtime::current();
  return LookupStream(runtime ? &runtime->blocking() : nullptr, std::move(cursor), std::move(check));
}

}  // namespace tovek::japi::lookup
