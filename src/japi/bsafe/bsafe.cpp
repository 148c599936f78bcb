#include "japi/bsafe/bsafe.hpp"

#include "jurixlib.h"

namespace tovek::japi::bsafe {

void KeyObject::release(uint64_t value) noexcept {
  JKEYOBJ key = value;
  jurix_key_object_free(&key);
}

JResult<database::Database> open_cert_store() {
  const std::string name = string_to_jmbcs("");
  uint64_t reserved = 0;
  JHANDLE handle = 0;
  if (JSTATUS s = CertStoreDbOpen(name.c_str(), &reserved, 0, &handle))
    return make_unexpected(JurixError::from_status(s));
  auto db = database::database_from_handle(handle);
  if (!db) {
    // The store was opened for us and nobody else can reach the handle: close it rather than
    // leave it open for the life of the process.
    jurix_db_close(handle);
  }
  return db;
}

JResult<KeyObject> read_cert_store_key(const database::Note& note, std::string_view item, bool flag) {
  const std::string name = string_to_jmbcs(item);
  JKEYOBJ key = 0;
  uint16_t scratch = 0;
  const JSTATUS s = CertStoreReadSecKeyFromItem(note.handle(), name.c_str(), flag ? 1 : 0, &key,
                                                &scratch, &scratch, &scratch);
  KeyObject owned(key);  // freed here on failure
  if (s) return make_unexpected(JurixError::from_status(s));
  return owned;
}

JResult<std::string> key_object_as_pem(const KeyObject& key) {
  JSECBUFFER buffer = {};
  const JSTATUS s = SECGetKeyObjectAsPEM(key.value(), &buffer);
  JResult<std::string> result = make_unexpected(JurixError::from_status(s));
  if (s == 0) result = jmbcs_to_string(buffer.data, buffer.data ? buffer.length : 0);
  if (buffer.data) jurix_sec_buffer_free(&buffer);
  return result;
}

}  // namespace tovek::japi::bsafe
