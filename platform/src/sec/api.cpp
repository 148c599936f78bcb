// The C entry points of the certificate store, key objects and IdP contexts.

#include <cstring>
#include <string>

#include "core/charset.hpp"
#include "core/handles.hpp"
#include "core/status.hpp"
#include "names/env.hpp"
#include "sec/codes.hpp"
#include "sec/objects.hpp"
#include "store/env.hpp"
#include "store/objects.hpp"
#include "store/seal.hpp"

namespace {

using namespace jurix;

const StatusRegistrar kSecStatuses("sec", {
    {sec::kNoKeyItem, "The note has no key item of that name"},
    {sec::kBadKey, "The item holds no usable private key"},
    {sec::kKeyExport, "The key could not be exported"},
    {sec::kIdpMode, "Unknown IdP context mode"},
});

// The certificate store's file in the data directory; a setting may name another.
constexpr char kCertStoreSetting[] = "CertStoreFile";
constexpr char kCertStoreDefault[] = "certstore.jdb";

// The setting is read again on each call, and an empty one means the default name.
std::string cert_store_name() {
  std::string name = names::env::setting(kCertStoreSetting);
  return name.empty() ? kCertStoreDefault : name;
}

// The private key text of a note's item: sealed items are opened with the data directory's key
// here, since the certificate store reads keys without the note having been decrypted.
Result<std::string> key_text(JHANDLE note, const std::string& item_name) {
  auto obj = handles().get<store::NoteObject>(note);
  if (!obj) return fail(JERR_BAD_HANDLE);
  std::optional<store::Item> item;
  {
    // The item is copied under the note's lock, so the unsealing and joining below work on the
    // copy and do not hold up other users of the note.
    std::lock_guard guard(obj->lock);
    if (const store::Item* it = obj->note.find(item_name)) item = *it;
  }
  if (!item) return fail(sec::kNoKeyItem);
  if (item->locked) {
    auto key = store::SealKey::of(store::current_env().data_dir, false);
    if (!key) return tl::unexpected(key.error());
    return (*key)->unseal(item->cipher, item->type);
  }
  auto values = store::text_values(*item);
  if (!values || values->empty()) return fail(sec::kBadKey);
  std::string text;
  // A list item holds one line of PEM per value, so each gets its line break back: the values "a"
  // and "b" become "a\nb\n".
  for (const std::string& v : *values) text += v + "\n";
  return text;
}

}  // namespace

// The file opened comes from cert_store_name and not from `name`. The handle is set to 0 before
// anything can fail, apart from a null `db`.
JSTATUS CertStoreDbOpen(const char* name, uint64_t* reserved, uint32_t flags, JHANDLE* db) {
  if (!db) return JERR_BAD_ARGUMENT;
  *db = 0;
  if (JSTATUS f = names::env::fault("CertStoreDbOpen")) return f;
  const std::string path = charset::to_jmbcs(cert_store_name());
  return jurix_db_open(path.c_str(), db);
}

// Turns a note's key item into a key object: key_text fetches the PEM, sec::load_private_key
// parses it and the handle table takes ownership. The caller gives the handle back with
// jurix_key_object_free.
JSTATUS CertStoreReadSecKeyFromItem(JHANDLE note, const char* item, uint32_t flags, JKEYOBJ* key,
                                    uint16_t* o1, uint16_t* o2, uint16_t* o3) {
  // The three outputs may be one value; each is only ever set to 0.
  for (uint16_t* o : {o1, o2, o3})
    if (o) *o = 0;
  if (!key || !item) return JERR_BAD_ARGUMENT;
  *key = 0;
  if (JSTATUS f = names::env::fault("CertStoreReadSecKeyFromItem")) return f;
  auto text = key_text(note, charset::arg_to_utf8(item));
  if (!text) return text.error().status;
  auto pkey = sec::load_private_key(*text);
  // The text is wiped before the result is tested, so a key that fails to parse is cleared from
  // memory as well.
  OPENSSL_cleanse(text->data(), text->size());
  if (!pkey) return pkey.error().status;
  const JHANDLE h = handles().insert(std::make_shared<sec::KeyObject>(std::move(*pkey)));
  if (h == 0) return JERR_NO_MEMORY;
  *key = h;
  return 0;
}

JSTATUS SECGetKeyObjectAsPEM(JKEYOBJ key, JSECBUFFER* pem) {
  if (!pem) return JERR_BAD_ARGUMENT;
  // The record is overwritten without being released, so one that still holds a buffer must go
  // through jurix_sec_buffer_free first, or its handle is lost.
  std::memset(pem, 0, sizeof *pem);
  if (JSTATUS f = names::env::fault("SECGetKeyObjectAsPEM")) return f;
  // Tested before narrowing: 0x100000005 would otherwise become 5 and could name another object.
  if (key > UINT32_MAX) return JERR_BAD_HANDLE;
  auto obj = handles().get<sec::KeyObject>(static_cast<JHANDLE>(key));
  if (!obj) return JERR_BAD_HANDLE;
  auto text = sec::private_key_pem(obj->key.get());
  if (!text) return text.error().status;
  auto buffer = std::make_shared<sec::SecBuffer>(charset::to_jmbcs(*text));
  OPENSSL_cleanse(text->data(), text->size());
  const JHANDLE h = handles().insert(buffer);
  if (h == 0) return JERR_NO_MEMORY;
  // The handle is kept in the record so that jurix_sec_buffer_free can find the buffer. `data`
  // points into the SecBuffer's own string, which must therefore stay unchanged while the handle
  // lives; `length` leaves out the terminating NUL.
  std::memcpy(pem->reserved, &h, sizeof h);
  pem->data = buffer->bytes.c_str();
  pem->length = static_cast<uint32_t>(buffer->bytes.size());
  return 0;
}

void jurix_key_object_free(JKEYOBJ* key) {
  if (!key || *key == 0) return;
  // A value too wide for a handle releases nothing, but the caller's variable is still set to 0.
  if (*key <= UINT32_MAX) handles().release<sec::KeyObject>(static_cast<JHANDLE>(*key));
  *key = 0;
}

void jurix_sec_buffer_free(JSECBUFFER* buffer) {
  if (!buffer || !buffer->data) return;
  JHANDLE h = 0;
  std::memcpy(&h, buffer->reserved, sizeof h);
  // Only the buffer this record was given: a copied or forged record frees nothing.
  if (auto obj = handles().get<sec::SecBuffer>(h); obj && obj->bytes.c_str() == buffer->data)
    handles().release<sec::SecBuffer>(h);
  // Cleared even when nothing was released; a second call on the same record then finds `data`
  // null and returns at once.
  std::memset(buffer, 0, sizeof *buffer);
}

// `context` is an output when creating and an input when terminating. That is why a fault zeroes
// it only for create: a context that was not terminated keeps its handle.
JSTATUS jurix_idp_context(uint32_t* context, uint16_t mode) {
  if (!context) return JERR_BAD_ARGUMENT;
  if (JSTATUS f = names::env::fault("jurix_idp_context")) {
    if (mode == JURIX_IDP_CONTEXT_CREATE) *context = 0;
    return f;
  }
  switch (mode) {
    case JURIX_IDP_CONTEXT_CREATE: {
      *context = handles().insert(std::make_shared<sec::IdpContext>());
      return *context ? JSTATUS{0} : JSTATUS{JERR_NO_MEMORY};
    }
    case JURIX_IDP_CONTEXT_TERMINATE: {
      // A handle that is no longer live is reported as bad, yet the caller's variable is zeroed in
      // both cases.
      const bool live = handles().release<sec::IdpContext>(*context) != nullptr;
      *context = 0;
      return live ? JSTATUS{0} : JSTATUS{JERR_BAD_HANDLE};
    }
    default:
      return sec::kIdpMode;
  }
}
