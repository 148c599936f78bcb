#pragma once
// The platform's certificate store and key export: the store is a database of key-file and ACME
// challenge documents; a private key comes out of a document item as a platform key object, and a
// key object can be exported as PEM text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "japi/database.hpp"
#include "japi/japi.hpp"

namespace tovek::japi::bsafe {

// A platform key object; freed with jurix_key_object_free when dropped.
class KeyObject {
 public:
  explicit KeyObject(uint64_t value) : value_(value) {}
  KeyObject(KeyObject&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  KeyObject& operator=(KeyObject&& other) noexcept {
    if (this != &other) {
      free();
      value_ = std::exchange(other.value_, 0);
    }
    return *this;
  }
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;
  ~KeyObject() { free(); }

  uint64_t value() const { return value_; }
  void free();

 private:
  uint64_t value_;
};

JResult<database::Database> open_cert_store();
JResult<KeyObject> read_cert_store_key(const database::Note& note, std::string_view item, bool flag);
JResult<std::string> key_object_as_pem(const KeyObject& key);

}  // namespace tovek::japi::bsafe
