/*
 * Encrypts and authenticates values with AES-256-GCM under one random 32-byte key per data
 * directory. SealKey::of looks in a process-wide cache, then reads the key file, and makes a new
 * key only when the file is absent and the caller allows it; the shared object it returns then
 * serves seal and unseal. Those two use the same layout of version, nonce, ciphertext and tag, so
 * a change to one needs the same change in the other. A mutex guards the cache, while sealing
 * touches just the constant key and a local cipher context.
 */
#include "store/seal.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "store/codes.hpp"

namespace jurix::store {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr unsigned char kVersion = 1;

// Frees the context on every way out. The allocation can give null, so seal and unseal test p
// before they use it.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// None when the file does not exist.
Result<std::optional<std::array<unsigned char, 32>>> read_key(const std::filesystem::path& file) {
  // With O_NOFOLLOW a symbolic link in the key file's place makes open fail with ELOOP. That is an
  // error, not an absent file, so no new key is made for it.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(kSealKey, fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  }
  std::array<unsigned char, 32> key{};
  unsigned char extra;
  ssize_t n = ::read(fd, key.data(), key.size());
  // The extra byte shows a file that is too long: 40 bytes give n = 32 and more = 1. A 20-byte
  // file gives n = 20 and is refused without a second read.
  ssize_t more = n == 32 ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (n != 32 || more != 0) return fail(kSealKey, fmt::format("{} does not hold a 32-byte key", file.string()));
  return key;
}

// Writes the key to a private temporary file and links it into place: link() fails when another
// process made the key first, and nobody ever sees a half-written key file.
Result<std::array<unsigned char, 32>> make_key(const std::filesystem::path& file) {
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail(kSealKey, "no random source");
  // The process ID keeps the names of two processes apart; threads of one process are kept apart
  // by g_keys_mutex, which SealKey::of holds.
  std::string tmp = fmt::format("{}.{}.tmp", file.string(), ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kSealKey, fmt::format("cannot create {}: {}", tmp, std::strerror(errno)));
  // The bytes are synced before link() gives them the final name, so that name does not appear
  // ahead of its content.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(kSealKey, fmt::format("cannot write {}", tmp));
  }
  int rc = ::link(tmp.c_str(), file.c_str());
  // Saved at once, because unlink may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    // The process that lost the race drops its own key and takes the one in the file, so both seal
    // under the same key.
    OPENSSL_cleanse(key.data(), key.size());
    if (err != EEXIST) return fail(kSealKey, fmt::format("cannot create {}: {}", file.string(), std::strerror(err)));
    auto other = read_key(file);
    if (!other) return tl::unexpected(other.error());
    if (!*other) return fail(kSealKey, "the sealing key vanished while it was made");
    return **other;
  }
  return key;
}

// The key read for a data directory, with the identity of the file it came from: a key file that
// was replaced (a new data directory at the same path) is read again.
struct CachedKey {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const SealKey> key;
};
// Held by SealKey::of during the file work too, so threads that ask together read or make the key
// one after another.
std::mutex g_keys_mutex;
std::map<std::filesystem::path, CachedKey> g_keys;

}  // namespace

// A plain memset of memory about to be released may be optimised away; OPENSSL_cleanse is not.
SealKey::~SealKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::shared_ptr<const SealKey>> SealKey::of(const std::filesystem::path& data_dir, bool create) {
  auto file = data_dir / kSealKeyFile;
  std::lock_guard lock(g_keys_mutex);
  struct stat st {};
  bool exists = ::lstat(file.c_str(), &st) == 0;
  if (exists) {
    if (auto it = g_keys.find(data_dir); it != g_keys.end() && it->second.dev == st.st_dev &&
                                         it->second.ino == st.st_ino)
      return it->second.key;
  }
  auto read = read_key(file);
  if (!read) return tl::unexpected(read.error());
  std::array<unsigned char, 32> bytes{};
  if (*read) {
    bytes = **read;
  } else {
    if (!create) return fail(kSealKey, fmt::format("no sealing key in {}", data_dir.string()));
    auto made = make_key(file);
    if (!made) return tl::unexpected(made.error());
    bytes = *made;
  }
  if (*read) OPENSSL_cleanse((*read)->data(), (*read)->size());
  auto k = std::make_shared<const SealKey>(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Looked at again because make_key may have just created the file. If this fails, the key is
  // still returned but not cached.
  if (::lstat(file.c_str(), &st) == 0) g_keys[data_dir] = CachedKey{st.st_dev, st.st_ino, k};
  return k;
}

// Five bytes of text give 1 + 12 + 5 + 16 = 34 bytes.
Result<std::string> SealKey::seal(std::string_view plain, uint16_t type) const {
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  if (RAND_bytes(o + 1, kNonce) != 1) return fail(kSealKey, "no random source");
  // Low byte first whatever the machine's byte order: type 0x0501 gives 01 05. unseal must build
  // the same two bytes.
  unsigned char aad[2] = {static_cast<unsigned char>(type & 0xff), static_cast<unsigned char>(type >> 8)};
  CipherCtx ctx;
  int len = 0;
  // The call with a null output takes the associated data and must come before the text. The tag
  // exists only after the final call.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key_.data(), o + 1) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_EncryptUpdate(ctx.p, o + 1 + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, o + 1 + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, o + 1 + kNonce + plain.size()) != 1)
    return fail(kSealKey, "encryption failed");
  return out;
}

Result<std::string> SealKey::unseal(std::string_view sealed, uint16_t type) const {
  // The least length is 29 bytes, an empty text. The check also keeps the subtraction for n below
  // from wrapping.
  if (sealed.size() < 1 + kNonce + kTag || static_cast<unsigned char>(sealed[0]) != kVersion)
    return fail(kDecrypt, "not a sealed value");
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t n = sealed.size() - 1 - kNonce - kTag;
  std::string out(n, '\0');
  unsigned char aad[2] = {static_cast<unsigned char>(type & 0xff), static_cast<unsigned char>(type >> 8)};
  unsigned char tag[kTag];
  std::memcpy(tag, s + 1 + kNonce + n, kTag);
  CipherCtx ctx;
  int len = 0;
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key_.data(), s + 1) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &len, s + 1 + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    // The update call has already written text whose tag did not match, so it is wiped and not
    // handed out.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(kDecrypt, "a sealed value does not decrypt under this data directory's key");
  }
  return out;
}

}  // namespace jurix::store
