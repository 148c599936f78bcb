// The data directory, the server's name, translation, status texts, environment settings, memory
// handles and the stand-in's diagnostics.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/charset.hpp"
#include "core/memory.hpp"
#include "core/status.hpp"
#include "process/runtime.hpp"
#include "process/threads.hpp"

using namespace jurix;

namespace {

// The caller passes no size, so its buffer must hold at least this many bytes; the same goes for
// the server name.
constexpr size_t kDataDirectoryBuffer = 256;
constexpr size_t kServerNameBuffer = 261;

// Strict decimal: an optional sign and digits, nothing else; 0 for anything that is not a number.
long parse_long(const std::string& text) {
  if (text.empty()) return 0;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return 0;
  // Checked by hand because strtol would accept leading blanks and trailing text: " 12" and "12a"
  // give 0, "+7" gives 7.
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return 0;
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  // An out-of-range number gives 0 instead of strtol's clamped limit.
  return errno == ERANGE ? 0 : v;
}

// fmt with "%e" replaced by the status text and "%%" by '%'; other bytes are copied.
std::string expand_format(const std::string& fmt, JSTATUS status) {
  std::string out;
  // One pass over fmt: inserted status text is not expanded again, and "%%e" yields "%e" because
  // both percent signs are consumed together. An unknown pair or a final '%' is copied as it is.
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == 'e') {
        out += status_text(status);
        ++i;
        continue;
      }
      if (fmt[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

// The longest prefix of at most n bytes that does not end inside a UTF-8 character.
size_t char_boundary(const std::string& s, size_t n) {
  // s[n] is the first byte cut off; while it is a continuation byte the cut moves left. For "aé"
  // (3 bytes) and n = 2 it moves to 1 and leaves "a".
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return n;
}

}  // namespace

extern "C" {

uint16_t jurix_data_directory(char* buf) try {
  auto rt = runtime();
  if (!rt || buf == nullptr) return 0;
  return static_cast<uint16_t>(charset::write_jmbcs(rt->data_dir.string(), buf, kDataDirectoryBuffer));
} catch (...) {
  return 0;
}

JSTATUS jurix_server_name(char* buf) try {
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  if (buf == nullptr) return JERR_BAD_ARGUMENT;
  auto data = rt->settings->current();
  const std::string* name = data->find(settings::kServerName);
  if (name == nullptr || name->empty()) return JERR_NO_SERVER_NAME;
  charset::write_jmbcs(*name, buf, kServerNameBuffer);
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

uint32_t jurix_translate(uint16_t mode, const char* src, uint32_t srclen, char* dst,
                         uint32_t cap) {
  return charset::translate(mode, src, srclen, dst, cap);
}

// Expands in UTF-8, cuts to at most size - 1 bytes to leave room for the terminator, then
// converts. A null fmt stands for the status text alone; on an exception the caller still gets an
// empty string.
uint16_t jurix_format_error(char* buf, const char* fmt, uint16_t size, JSTATUS status) try {
  if (buf == nullptr || size == 0) return 0;
  const std::string format = fmt ? charset::to_utf8(fmt) : std::string("%e");
  std::string text = expand_format(format, status);
  text.resize(char_boundary(text, size - 1u));
  return static_cast<uint16_t>(charset::write_jmbcs(text, buf, size));
} catch (...) {
  if (buf && size) buf[0] = 0;
  return 0;
}

int jurix_env_get_text(const char* name, char* buf, uint16_t size) try {
  auto rt = runtime();
  if (!rt || name == nullptr || buf == nullptr || size == 0) return 0;
  auto data = rt->settings->current();
  const std::string* value = data->find(charset::to_utf8(name));
  // An unset name leaves buf untouched and gives 0, whereas an empty value gives 1.
  if (value == nullptr) return 0;
  charset::write_jmbcs(*value, buf, size);
  return 1;
} catch (...) {
  return 0;
}

// An unset name, a value that is not a number and a real 0 all give 0.
long jurix_env_get_int(const char* name) try {
  auto rt = runtime();
  if (!rt || name == nullptr) return 0;
  auto data = rt->settings->current();
  const std::string* value = data->find(charset::to_utf8(name));
  return value ? parse_long(*value) : 0;
} catch (...) {
  return 0;
}

void* jurix_mem_lock(JHANDLE h) {
  auto b = mem::block(h);
  if (!b) return nullptr;
  ++b->locks;
  // The table keeps the block alive until jurix_mem_free; the pointer is valid until then.
  return b->data.get();
}

void jurix_mem_unlock(JHANDLE h) {
  // An unmatched unlock leaves the count at 0.
  if (auto b = mem::block(h); b && b->locks > 0) --b->locks;
}

void jurix_mem_free(JHANDLE h) { handles().release<mem::Block>(h); }

uint32_t jurix_debug_mem_size(JHANDLE h) {
  auto b = mem::block(h);
  return b ? static_cast<uint32_t>(b->size) : 0;
}

uint32_t jurix_debug_open_handles(uint32_t* counts) {
  auto c = handles().counts();
  // Threads are counted apart from the handle table, so their slot is filled in here. counts, when
  // given, needs room for JURIX_HANDLE_KINDS values.
  c[JURIX_KIND_THREAD] = threads::open_count();
  uint32_t total = 0;
  for (int k = 0; k < JURIX_HANDLE_KINDS; ++k) {
    if (counts) counts[k] = c[k];
    total += c[k];
  }
  return total;
}

const char* jurix_debug_kind_name(int kind) {
  // Indexed by kind, so the order must follow the JURIX_KIND_ values and a new kind needs a name
  // here; a missing one would be a null pointer.
  static const char* const names[JURIX_HANDLE_KINDS] = {
      "memory", "queue",     "status line", "database",    "note",            "ID table",
      "formula", "key object", "assertion", "IdP context", "security buffer", "thread"};
  return (kind >= 0 && kind < JURIX_HANDLE_KINDS) ? names[kind] : "unknown";
}

}  // extern "C"
