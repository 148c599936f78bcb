#pragma once
// Directory lookups: NAMELookup2, the shared result that stays locked while anything reads it, the
// walk over its matches, and the members of a match's text items. The asynchronous stream of
// accepted matches is in japi/lookup_stream.hpp (it needs the runtime).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "japi/database.hpp"
#include "japi/japi.hpp"

namespace tovek::japi::lookup {

inline constexpr std::string_view LOG_TARGET = "tovek::japi::lookup";

using database::PlatformMemory;

// What NAMELookup2 answered: its memory (owned, not yet locked) and the names looked up.
struct LookupHandle {
  PlatformMemory memory;
  std::vector<std::string> names;
};

// `namespaces` and `items` are handed over byte for byte, so each entry carries its own NUL;
// `names` are translated and NUL-separated. No server: the directory of this server.
JResult<LookupHandle> names_lookup(std::optional<std::string_view> server, uint32_t flags,
                                   const std::vector<std::string>& namespaces,
                                   std::vector<std::string> names,
                                   const std::vector<std::string>& items);

class LookupMatches;

// One lookup's result, shared by the cursor and every match handed out. The memory stays locked
// until the last of them goes; then it is unlocked and freed.
class LookupResult {
 public:
  // Locks the memory and answers a cursor before the first match. On failure nothing is leaked.
  static JResult<LookupMatches> create(LookupHandle handle);

  LookupResult(const LookupResult&) = delete;
  LookupResult& operator=(const LookupResult&) = delete;
  ~LookupResult() = default;  // PlatformMemory: unlock, then free

  const void* buffer() const { return memory_.locked(); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  explicit LookupResult(LookupHandle h) : memory_(std::move(h.memory)), names_(std::move(h.names)) {}
  PlatformMemory memory_;
  std::vector<std::string> names_;
};

// One match of the walk. Holding it keeps the result locked and alive.
class LookupMatch {
 public:
  LookupMatch(std::shared_ptr<const LookupResult> result, const void* match, size_t name_index)
      : result_(std::move(result)), match_(match), name_index_(name_index) {}

  const void* match() const { return match_; }
  size_t name_index() const { return name_index_; }
  const LookupResult& result() const { return *result_; }
  // The looked-up name this match answers.
  const std::string& login_name() const { return result_->names().at(name_index_); }

 private:
  std::shared_ptr<const LookupResult> result_;
  const void* match_;
  size_t name_index_;
};

// The cursor: every match of the first name, then of the next name, and so on.
class LookupMatches {
 public:
  explicit LookupMatches(std::shared_ptr<const LookupResult> result) : result_(std::move(result)) {}
  std::optional<LookupMatch> next();

 private:
  std::shared_ptr<const LookupResult> result_;
  const void* name_ = nullptr;
  uint16_t match_count_ = 0;
  const void* match_ = nullptr;
  uint16_t taken_ = 0;
  size_t name_index_ = 0;
  bool first_ = true;
};

// The members of one text item of one match, read one at a time into a buffer of `limit` bytes.
class TextItemMembers {
 public:
  TextItemMembers(uint16_t limit, const LookupMatch& match, uint16_t item)
      : buffer_(limit, '\0'), match_(match), item_(item) {}
  std::optional<std::string> next();
  uint16_t member() const { return member_; }

 private:
  std::string buffer_;
  const LookupMatch& match_;
  uint16_t item_;
  uint16_t member_ = 0;
  bool done_ = false;
};

}  // namespace tovek::japi::lookup
