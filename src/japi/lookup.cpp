/*
 * Runs a directory lookup and walks what it returned. names_lookup makes the platform call,
 * LookupResult::create locks the returned memory and shares it, and LookupMatches steps through
 * it, handing out matches that each hold a reference to the result. TextItemMembers then reads a
 * match's text values by number. Its reference to the match does not extend the match's life, so
 * the match must outlive the reader.
 */
#include "japi/lookup.hpp"

#include <algorithm>
#include <limits>

#include "jurixlib.h"
#include "log/log.hpp"

namespace tovek::japi::lookup {

JResult<LookupHandle> names_lookup(std::optional<std::string_view> server, uint32_t flags,
                                   const std::vector<std::string>& namespaces,
                                   std::vector<std::string> names,
                                   const std::vector<std::string>& items) {
  // The platform takes each count as 16 bits. Without this check 65536 entries would be cast to 0.
  constexpr size_t max_count = std::numeric_limits<uint16_t>::max();
  if (namespaces.size() > max_count || names.size() > max_count || items.size() > max_count)
    return make_unexpected(JurixError::from_status(JERR_BAD_ARGUMENT)
                               .with_message("Too many entries for a directory lookup."));
  std::optional<std::string> s;
  if (server) s = string_to_jmbcs(*server);
  std::string ns, it;
  for (const auto& n : namespaces) ns += n;
  for (const auto& i : items) it += i;
  const std::string nm = strings_to_jmbcs(names);
  JHANDLE result = 0;
  const JSTATUS status = NAMELookup2(s ? s->c_str() : nullptr, flags,
                                     static_cast<uint16_t>(namespaces.size()), ns.data(),
                                     static_cast<uint16_t>(names.size()), nm.data(),
                                     static_cast<uint16_t>(items.size()), it.data(), &result);
  if (status) {
    // A failed call may still have set a handle. No PlatformMemory owns it yet, so it is freed
    // here.
    if (result != 0) jurix_mem_free(result);
    return make_unexpected(JurixError::from_status(status));
  }
  // The names keep the order in which they were passed, because login_name() indexes them with the
  // position counted by the walk.
  return LookupHandle{PlatformMemory(result, true), std::move(names)};
}

JResult<LookupMatches> LookupResult::create(LookupHandle handle) {
  if (!handle.memory.lock()) {
    const uint32_t h = handle.memory.handle();
    return make_unexpected(JurixError{0, 0, "Failed to lock handle " + std::to_string(h)});
    // `handle` goes out of scope here: its memory is freed and the names dropped.
  }
  std::shared_ptr<const LookupResult> result(new LookupResult(std::move(handle)));
  return LookupMatches(std::move(result));
}

std::optional<LookupMatch> LookupMatches::next() {
  if (!result_ || !result_->buffer()) {
    TLOG_WARN(LOG_TARGET, "LookupResult handle was not locked!");
    return std::nullopt;
  }
  const void* buffer = result_->buffer();
  for (;;) {
    if (!first_ && !name_) return std::nullopt;
    first_ = false;
    // With match counts 2 and 0, two calls return matches at index 0. The third call moves to
    // index 1, finds nothing to take, asks for another name, gets null and ends.
    if (name_ && taken_ < match_count_) {
      const void* m = jurix_lookup_next_match(buffer, name_, match_);
      if (!m) {
        // The walk is over: make the next call end at once as well.
        name_ = nullptr;
        return std::nullopt;
      }
      match_ = m;
      ++taken_;
      return LookupMatch(result_, m, name_index_);
    }
    if (name_) {
      name_ = jurix_lookup_next_name(buffer, name_, &match_count_);
      ++name_index_;
    } else {
      name_ = jurix_lookup_next_name(buffer, nullptr, &match_count_);
    }
    taken_ = 0;
    match_ = nullptr;
  }
}

std::optional<std::string> TextItemMembers::next() {
  for (;;) {
    // Cleared on every pass, since the whole buffer is converted and only NULs at its end are
    // removed. Otherwise the tail of a longer earlier value would follow a shorter one.
    std::fill(buffer_.begin(), buffer_.end(), '\0');
    if (done_) return std::nullopt;
    const uint16_t size = static_cast<uint16_t>(
        std::min<size_t>(buffer_.size(), std::numeric_limits<uint16_t>::max()));
    const JSTATUS s = NAMEGetTextItem2(match_.match(), item_, member_, buffer_.data(), size);
    if (s == JERR_NAME_NO_MEMBER || s == JERR_NAME_NO_ITEM || s == JERR_NAME_NO_VALUE) {
      done_ = true;
      return std::nullopt;
    }
    if (s) {
      TLOG_TRACE(LOG_TARGET, "NAMEGetTextItem (item=MAIL_FULLNAME_ITEM, member={}) returns code={}.",
                 member_, JurixError::from_status(s).text());
      return std::nullopt;
    }
    ++member_;
    // The member number has already advanced, so a value that cannot be converted is skipped and
    // the loop reads the next one.
    auto text = jmbcs_to_string(buffer_.data(), size);
    if (text) return std::move(*text);
    TLOG_WARN(LOG_TARGET, "Error converting name lookup text item to string: {}", text.error().text());
  }
}

}  // namespace tovek::japi::lookup
