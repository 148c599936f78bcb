// The C entry points of the name services.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/charset.hpp"
#include "core/memory.hpp"
#include "core/status.hpp"
#include "names/codes.hpp"
#include "names/directory.hpp"
#include "names/directory_index.hpp"
#include "names/dn.hpp"
#include "names/env.hpp"
#include "names/lookup_result.hpp"
#include "text/lower_case.hpp"

namespace {

using namespace jurix;

// Built during static initialisation, this gives the name services' status codes their texts.
const StatusRegistrar kNameStatuses("names", {
    {names::kNotAName, "The text is not a valid hierarchical name"},
    {names::kRemoteLookup, "Name lookups on another server are not supported"},
    {names::kNoDirectory, "The directory database cannot be opened"},
    {names::kResultTooLarge, "The name lookup result is too large"},
    {names::kDirectoryIo, "The directory's name index cannot be read"},
});

// `count` NUL-terminated texts from `bytes`; false when a pointer is missing.
bool split_texts(const char* bytes, uint16_t count, std::vector<std::string_view>& out) {
  // With a count of zero the pointer is not looked at, so a null list is accepted.
  if (count == 0) return true;
  if (!bytes) return false;
  const char* p = bytes;
  for (uint16_t i = 0; i < count; ++i) {
    // The view ends at the NUL and points into the caller's memory, which must outlive it. The
    // block must hold as many NULs as count says; an empty text still counts as one entry.
    std::string_view s(p);
    out.push_back(s);
    p += s.size() + 1;
  }
  return true;
}

// The server a lookup names: none, or this one in either form.
bool is_this_server(const char* server) {
  if (!server || !*server) return true;
  const std::string mine = names::env::server_name();
  // Without a configured name of its own, this server answers only lookups that name no server.
  if (mine.empty()) return false;
  // Both sides are lower-cased, so case does not matter. The argument is converted to UTF-8 before
  // that.
  const std::string asked = text::lower_case(charset::arg_to_utf8(server));
  if (asked == text::lower_case(mine)) return true;
  // If the own name cannot be abbreviated, only its full form is accepted.
  auto abbreviated = names::abbreviate(mine);
  return abbreviated && asked == text::lower_case(*abbreviated);
}

// Builds the answer as nested lists, names over matches over items, and encodes it into one memory
// block. The caller reads items back by position, so each level keeps the order of the request. An
// error at any name gives up the whole lookup, not just that name.
Result<JHANDLE> lookup(const char* server, uint16_t nns, const char* ns, uint16_t nnames,
                       const char* names_text, uint16_t nitems, const char* items_text) {
  std::vector<std::string_view> namespaces, lookup_names, items;
  if (!split_texts(ns, nns, namespaces) || !split_texts(names_text, nnames, lookup_names) ||
      !split_texts(items_text, nitems, items))
    return fail(JERR_BAD_ARGUMENT, "a list is missing");
  if (!is_this_server(server)) return fail(names::kRemoteLookup);

  uint32_t mask = 0;
  // The bits are joined, so one search per name covers all requested namespaces. With no
  // namespaces the mask stays 0.
  for (std::string_view n : namespaces) mask |= names::namespace_bit(n);

  // The lease is held until the function returns, because each search in the loop uses its
  // connection.
  auto lease = names::directory_connection(names::directory_path());
  if (!lease) return tl::unexpected(lease.error());

  names::LookupAnswer answer;
  for (std::string_view name : lookup_names) {
    // The entry is added before the search, so a name that matches nobody still has its empty
    // place and later names do not shift.
    auto& matches = answer.emplace_back();
    const std::string key = text::lower_case(charset::to_utf8(name));
    auto found = names::find_persons(**lease, key, mask);
    if (!found) return tl::unexpected(found.error());
    for (const names::FoundPerson& person : *found) {
      names::MatchItems& m = matches.emplace_back();
      for (std::string_view item : items) {
        const names::TextItem* it = names::find_item(person.items, item);
        if (!it) {
          // A missing item takes a place as well: when the second of three items is absent, the
          // third keeps index 2. nullopt also keeps it distinct from an item that exists without
          // values.
          m.items.emplace_back(std::nullopt);
          continue;
        }
        std::vector<std::string> members;
        // The directory's values leave in the character set of the C interface, the reverse of the
        // conversion made for the key.
        for (const std::string& v : it->values) members.push_back(charset::to_jmbcs(v));
        m.items.emplace_back(std::move(members));
      }
    }
  }
  auto bytes = names::encode_lookup(answer);
  if (!bytes) return tl::unexpected(bytes.error());
  return mem::allocate_copy(*bytes);
}

}  // namespace

JSTATUS jurix_name_parse(uint32_t flags, const char* template_name, const char* name,
                         JDNCOMPONENTS* out, uint16_t size) {
  // A non-zero status from fault() is returned before the arguments are checked.
  if (JSTATUS f = names::env::fault("jurix_name_parse")) return f;
  if (!name || !out || size < sizeof(JDNCOMPONENTS)) return JERR_BAD_ARGUMENT;
  auto dn = names::parse(name);
  if (!dn) return dn.error().status;
  // The length fields have 16 bits: a part of 65536 bytes would otherwise be reported with length
  // 0.
  if (dn->o.size() > UINT16_MAX || dn->cn.size() > UINT16_MAX) return names::kNotAName;
  // The structure receives pointers and lengths, not copies. An absent part is a null pointer with
  // length 0.
  out->o = dn->o.empty() ? nullptr : dn->o.data();
  out->o_length = static_cast<uint16_t>(dn->o.size());
  out->cn = dn->cn.empty() ? nullptr : dn->cn.data();
  out->cn_length = static_cast<uint16_t>(dn->cn.size());
  return 0;
}

JSTATUS jurix_name_abbreviate(uint32_t flags, const char* template_name, const char* name,
                              char* out, uint16_t size, uint16_t* length) {
  if (JSTATUS f = names::env::fault("jurix_name_abbreviate")) return f;
  if (!name || !out || size == 0) return JERR_BAD_ARGUMENT;
  // No name abbreviates to no name: a person without a mail server has an empty MailServer.
  auto abbreviated = *name ? names::abbreviate(name) : Result<std::string>(std::string());
  if (!abbreviated) return abbreviated.error().status;
  // A name cut short would be another name: refuse rather than truncate.
  if (abbreviated->size() >= size) return JERR_BUFFER_TOO_SMALL;
  std::memcpy(out, abbreviated->data(), abbreviated->size());
  out[abbreviated->size()] = '\0';
  // The length leaves out the NUL. It fits 16 bits because it is below size.
  if (length) *length = static_cast<uint16_t>(abbreviated->size());
  return 0;
}

JSTATUS NAMELookup2(const char* server, uint32_t flags, uint16_t namespace_count,
                    const char* namespaces, uint16_t name_count, const char* names,
                    uint16_t item_count, const char* items, JHANDLE* result) {
  // The handle is cleared before anything can fail, so after any later error the caller finds 0
  // and not an old value.
  if (!result) return JERR_BAD_ARGUMENT;
  *result = 0;
  if (JSTATUS f = names::env::fault("NAMELookup2")) return f;
  // Errors inside lookup() carry more than a status, but only the status crosses the C interface.
  auto h = lookup(server, namespace_count, namespaces, name_count, names, item_count, items);
  if (!h) return h.error().status;
  *result = *h;
  return 0;
}

// This and jurix_lookup_next_match return a pointer instead of a status, so they do not ask
// fault().
const void* jurix_lookup_next_name(const void* result, const void* previous,
                                   uint16_t* match_count) {
  return names::next_name(result, previous, match_count);
}

const void* jurix_lookup_next_match(const void* result, const void* name, const void* previous) {
  return names::next_match(result, name, previous);
}

JSTATUS NAMEGetTextItem2(const void* match, uint16_t item, uint16_t member, char* buf,
                         uint16_t size) {
  if (JSTATUS f = names::env::fault("NAMEGetTextItem2")) return f;
  return names::text_item(match, item, member, buf, size);
}

JSTATUS jurix_address_book_list(const char* server, uint16_t options, uint16_t* count,
                                uint16_t* length, JHANDLE* list) {
  if (!list) return JERR_BAD_ARGUMENT;
  *list = 0;
  if (JSTATUS f = names::env::fault("jurix_address_book_list")) return f;
  // The same server rule as for lookups: null, empty or this server's own name.
  if (!is_this_server(server)) return names::kRemoteLookup;
  const std::vector<std::string> books = names::address_books();
  std::string text;
  for (const std::string& b : books) {
    // NULs stand between the names, not after the last: "a.nsf" and "b.nsf" give a length of 11 in
    // a block of 12 bytes.
    if (!text.empty()) text.push_back('\0');
    text += charset::to_jmbcs(b);
  }
  // Checked before allocating, so this refusal leaves no block to free. 65535 bytes still pass.
  if (text.size() > UINT16_MAX) return names::kResultTooLarge;
  // The block carries a final NUL beyond the length, so that its text reads safely as a C string.
  auto h = mem::allocate_copy(std::string_view(text.c_str(), text.size() + 1));
  if (!h) return h.error().status;
  // Both outputs are optional and are written only once the block exists. With no books they are
  // 0, and the block is a single NUL.
  if (count) *count = static_cast<uint16_t>(books.size());
  if (length) *length = static_cast<uint16_t>(text.size());
  *list = *h;
  return 0;
}
