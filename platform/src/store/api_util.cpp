#include "store/api_util.hpp"

namespace jurix::store::api {

Result<std::shared_ptr<DbFile>> file_of(JHANDLE db) {
  auto obj = handles().get<DatabaseObject>(db);
  if (!obj) return fail(JERR_BAD_HANDLE, "not an open database");
  if (!obj->file) return fail(kServerHandle, "a server handle has no notes");
  return obj->file;
}

size_t cut_at_boundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // Step back over continuation bytes (10xxxxxx) to the start of the character that does not fit.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return n;
}

JSTATUS put_text(std::string_view utf8, char* buf, size_t size) {
  if (!buf) return 0;
  if (utf8.size() + 1 > size) return JERR_BUFFER_TOO_SMALL;
  std::string j = charset::to_jmbcs(utf8);
  std::memcpy(buf, j.data(), j.size());
  buf[j.size()] = '\0';
  return 0;
}

}  // namespace jurix::store::api
