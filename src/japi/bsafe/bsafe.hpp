#pragma once
// The platform's certificate store and key export: the store is a database of key-file and ACME
// challenge documents; a private key comes out of a document item as a platform key object, and a
// key object can be exported as PEM text.

#include <cstdint>
#include <string>
#include <string_view>
#include "japi/database.hpp"
#include "japi/handle.hpp"
#include "japi/japi.hpp"

namespace tovek::japi::bsafe {

// A platform key object; freed with jurix_key_object_free when dropped.
class KeyObject {
 public:
  explicit KeyObject(uint64_t value) : value_(value) {}

  uint64_t value() const { return value_.get(); }
  void free() { value_.reset(); }

 private:
  static void release(uint64_t value) noexcept;
  Handle<uint64_t, &KeyObject::release> value_;
};

JResult<database::Database> open_cert_store();
JResult<KeyObject> read_cert_store_key(const database::Note& note, std::string_view item, bool flag);
JResult<std::string> key_object_as_pem(const KeyObject& key);

}  // namespace tovek::japi::bsafe
