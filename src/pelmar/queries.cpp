/*
 * Answers questions about the platform's settings, this server and its directory, and keeps some
 * of the answers in process-wide caches. The cached queries share one pattern: look under the
 * lock, release it, ask the platform, then lock again to store, so threads that miss together may
 * each ask. address_book_paths feeds both open_directory and read_server_doc, which take the first
 * path or fall back to "names". Most failures travel back as errors, but the server document query
 * turns each of its failures into the strict answer.
 */
#include <algorithm>
#include <cstring>

#include "japi/database.hpp"
#include "japi/names.hpp"
#include "jurixlib.h"
#include "log/log.hpp"
#include "pelmar/caches.hpp"
#include "pelmar/pelmar.hpp"
#include "util/text.hpp"

namespace tovek::pelmar {

namespace db = japi::database;

const std::string& USERS_VIEW() {
  static const std::string view("($Users)\0", 9);
  return view;
}

JResult<std::optional<std::string>> get_ini_value(std::string_view name) {
  const std::string key(name);
  // Two levels of optional keep two cases apart: an empty outer one means the cache has no entry,
  // while an empty inner one is a cached answer that the platform has no such setting.
  if (auto hit = INI_CACHE().lock([&](IniCache& c) -> std::optional<std::optional<std::string>> {
        if (auto* v = c.get(key)) return *v;
        return std::nullopt;
      }))
    return std::move(*hit);

  const std::string translated = japi::string_to_jmbcs(name);
  char buffer[1024] = {};
  JResult<std::optional<std::string>> result = std::optional<std::string>();
  if (jurix_env_get_text(translated.c_str(), buffer, sizeof buffer) == 1) {
    auto text = japi::jmbcs_to_string(buffer, sizeof buffer);
    if (!text) return make_unexpected(std::move(text.error()));  // not cached
    result = std::optional<std::string>(std::move(*text));
  }
  // An absent setting is stored too, so repeated questions for it do not reach the platform again
  // while the entry is there.
  INI_CACHE().lock([&](IniCache& c) { c.insert(key, *result); });
  return result;
}

JResult<std::string> server_name() {
  // The cache is itself an optional holding one name, and it is filled only after the name was
  // read, decoded and abbreviated. A failure at any of these steps leaves it empty and the next
  // call tries again.
  if (auto hit = SERVER_NAME_CACHE().lock([](ServerNameCache& c) { return c; })) return *hit;
  char buffer[261] = {};
  if (JSTATUS s = jurix_server_name(buffer))
    return make_unexpected(
        JurixError::from_status(s).with_message("Unable to get current server name."));
  auto name = japi::jmbcs_to_string(buffer, sizeof buffer);
  if (!name) return make_unexpected(JurixError{0, 0, "Failed to decode server name."});
  auto abbreviated = japi::names::abbreviate_name(*name);
  if (!abbreviated) return abbreviated;
  SERVER_NAME_CACHE().lock([&](ServerNameCache& c) { c = *abbreviated; });
  return abbreviated;
}

JResult<std::vector<std::string>> address_book_paths() {
  uint16_t count = 0, length = 0;
  JHANDLE handle = 0;
  if (JSTATUS s = jurix_address_book_list(nullptr, 0x400, &count, &length, &handle))
    return make_unexpected(JurixError::from_status(s));
  // Success with a zero handle means there is no list to read, so the answer is an empty one and
  // callers use their fallback name.
  if (handle == 0) return std::vector<std::string>();
  db::PlatformMemory memory(handle, true);  // unlocked and freed on every path
  const void* data = memory.lock();
  if (!data)
    return make_unexpected(JurixError{0, 0, "Failed to lock handle " + std::to_string(handle)});
  // The block holds the `length` bytes the platform answers.
  auto text = japi::jmbcs_to_string(static_cast<const char*>(data), length);
  if (!text) return make_unexpected(std::move(text.error()));
  // An empty piece names no database; keeping it would make callers open "" instead of the first
  // real path.
  std::vector<std::string> paths;
  // Splits at NUL bytes. For the four bytes a, NUL, NUL, b the pieces are [0,1) = "a", then [2,2),
  // which is empty and dropped, then [3,4) = "b", whose end is the end of the text; start becomes
  // 5 and the loop stops. A final NUL adds nothing.
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) paths.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

JResult<db::Database> open_directory() {
  auto paths = address_book_paths();
  if (!paths) return make_unexpected(std::move(paths.error()));
  return db::open_database(paths->empty() ? std::string("names") : paths->front());
}

namespace {

constexpr std::string_view SERVER_DOC_FORMULA =
    "  (Form = {Server})\n& @IsMember(@LowerCase(@ServerName);@LowerCase(ServerName))\n";

// The answer of the directory: false only when this server's document selects "($Users)".
bool read_server_doc() {
  auto paths = address_book_paths();
  if (!paths) {
    TLOG_WARN(LOG_TARGET,
              "Failed to open address book to read fewer_name_variations setting. Using secure "
              "default: {}",
              paths.error().text());
    return true;
  }
  auto directory = db::open_database(paths->empty() ? std::string("names") : paths->front());
  if (!directory) {
    TLOG_WARN(LOG_TARGET,
              "Failed to open address book to read fewer_name_variations setting. Using secure "
              "default: {}",
              directory.error().text());
    return true;
  }
  // The lambda gathers three fallible steps and the empty search into one result, so a single
  // warning and a single strict answer cover them all. Only the first document found is read.
  auto note = [&]() -> JResult<db::Note> {
    auto formula = db::compile_formula(SERVER_DOC_FORMULA);
    if (!formula) return make_unexpected(std::move(formula.error()));
    auto table = db::search_database(*directory, std::move(*formula), std::nullopt, 0, 1);
    if (!table) return make_unexpected(std::move(table.error()));
    db::IdTableIter it(*table);
    auto id = it.next();
    table->free();
    if (!id) return make_unexpected(JurixError{0, 0, "Found no server doc."});
    return db::open_note(*directory, *id, 0);
  }();
  if (!note) {
    TLOG_WARN(LOG_TARGET,
              "Failed to find server doc to read fewer_name_variations setting. Using secure "
              "default: {}",
              note.error().text());
    return true;
  }
  const std::string item = japi::string_to_jmbcs("HTTP_AuthView");
  char buffer[257] = {};
  uint32_t n = jurix_item_get_text(note->handle(), item.c_str(), buffer, sizeof buffer);
  if (n == 0) {
    TLOG_DEBUG(LOG_TARGET, "Unable to get HTTP_AuthView.");
    return true;
  }
  // Keeps the string below from reading past the buffer if the reported length is larger than it.
  n = std::min<uint32_t>(n, sizeof buffer);
  std::string view(buffer, n);
  // USERS_VIEW carries its NUL, so the item needs one to compare equal. An item "($Users)" gives 8
  // bytes, 9 with the NUL, and the answer false; any other text, even one differing only in case,
  // gives true.
  view.push_back('\0');
  return view != USERS_VIEW();
}

}  // namespace

bool find_server_doc() {
  if (auto hit = SERVER_DOC_CACHE().lock([](ServerDocCache& c) -> std::optional<bool> {
        if (auto* v = c.get(std::monostate{})) return *v;
        return std::nullopt;
      }))
    return *hit;
  const bool answer = read_server_doc();
  // The strict answer given after a failure is stored like one read from the document, so it stays
  // in force as long as the entry does, even if the directory becomes readable meanwhile.
  SERVER_DOC_CACHE().lock([&](ServerDocCache& c) { c.insert(std::monostate{}, answer); });
  return answer;
}

JResult<std::string> server_tcp_host_name(std::string_view name) {
  // The name comes from an unauthenticated client. The platform path "NAME!!" must name a server
  // and nothing else: no second server part, no control characters, no backslash. A '/' stays:
  // hierarchical names ("Mail1/Example") are the normal form, and before "!!" it can only ever
  // select a Server document, never a file.
  bool bad = name.empty() || name.find("!!") != std::string_view::npos;
  // The flag gathers every test, and one bad byte anywhere refuses the name before the platform
  // sees it. "Mail1/Example" passes and is opened as "Mail1/Example!!".
  for (unsigned char c : name) bad = bad || text::is_control(c) || c == '\\';
  if (bad)
    return make_unexpected(JurixError::from_status(JERR_BAD_ARGUMENT)
                               .with_message("Not a server name: " + std::string(name)));
  auto directory = db::open_database(std::string(name) + "!!");
  if (!directory) return make_unexpected(std::move(directory.error()));
  auto hosts = db::tcp_host_name(*directory);
  if (!hosts) return make_unexpected(std::move(hosts.error()));
  // The server's own name is needed only for the log line, but a failure to read it still ends the
  // lookup with that error, even though the host is already known.
  auto server = db::database_server(*directory);
  if (!server) return make_unexpected(std::move(server.error()));
  TLOG_DEBUG(LOG_TARGET, "Found server via JDBDbGetTcpHostName: {}: {}", *server, hosts->third);
  db::close_database(std::move(*directory));
  return std::move(hosts->third);
}

}  // namespace tovek::pelmar
