#pragma once
// Sealed item values: AES-256-GCM under the data directory's sealing key.
//
// The key is 32 random bytes in the file "sealing.key" of the data directory (mode 0600), made on
// first need. A sealed value is stored as: version byte 1, a fresh 96-bit nonce, the ciphertext
// and the 16-byte tag. The item's type is the associated data, so a value cannot be passed off as
// one of another type. The value is not bound to its note: copying a note (or a whole template)
// copies its sealed values as they are, and the copies decrypt under the same key.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jurix::store {

inline constexpr const char* kSealKeyFile = "sealing.key";

class SealKey {
 public:
  // The key of the data directory, read once per process; made when absent and create is true.
  static Result<std::shared_ptr<const SealKey>> of(const std::filesystem::path& data_dir, bool create);

  Result<std::string> seal(std::string_view plain, uint16_t type) const;
  Result<std::string> unseal(std::string_view sealed, uint16_t type) const;

  explicit SealKey(const std::array<unsigned char, 32>& k) : key_(k) {}
  ~SealKey();
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;

 private:
  std::array<unsigned char, 32> key_;
};

}  // namespace jurix::store
