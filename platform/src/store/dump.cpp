/*
 * Renders a whole database as text by reading its information, ACL and notes up front, then
 * appending to one string. A failure in those reads ends the dump with that error, while a damaged
 * item value is shown as a marker in its place, so one bad item does not hide the rest. The small
 * formatters quote, shorten or name single values, and describe_value picks among them by item
 * type.
 */
#include "store/dump.hpp"

#include <fmt/format.h>

#include <cstring>

#include "store/codes.hpp"

namespace jurix::store {

namespace {

// A text in double quotes, with quotes, backslashes and control characters escaped so that one
// value stays on one line whatever it holds.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // A byte such as 0x01 comes out as \x01. Bytes from 0x80 up are copied as they are, which
        // keeps UTF-8 characters whole.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// At most `max` bytes are shown, two digits each; the dots tell a shortened value from one that
// ends there.
std::string hex(std::string_view bytes, size_t max) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  if (bytes.size() > max) out += "...";
  return out;
}

const char* level_name(uint16_t level) {
  static const char* names[] = {"no access", "depositor", "reader", "author", "editor", "designer", "manager"};
  // The level is an index into the table, so the names must stay in the order of the level
  // constants with kManager last. The comparison keeps a stored level above it from reading past
  // the end.
  return level <= kManager ? names[level] : "unknown";
}

}  // namespace

std::string class_name(uint16_t c) {
  switch (c) {
    case kClassDocument: return "document";
    case kClassInfo: return "info";
    case kClassForm: return "form";
    case kClassView: return "view";
    case kClassDesign: return "design";
    default: return fmt::format("0x{:04x}", c);
  }
}

std::string describe_value(const Item& item) {
  // This test comes before the type is looked at: a locked item has an empty value, which would
  // otherwise show as a damaged number or an empty text.
  if (item.locked) return "<sealed>";
  switch (item.type) {
    case kTypeText:
      return "text " + quote_text(item.value);
    case kTypeTextList: {
      auto values = decode_text_list(item.value);
      if (!values) return "text list <damaged>";
      std::string out = "text list [";
      for (size_t i = 0; i < values->size(); ++i) out += (i ? ", " : "") + quote_text((*values)[i]);
      return out + "]";
    }
    case kTypeNumber: {
      // text_values gives exactly one text for a number of 8 bytes and none for another length, so
      // front() is valid whenever `t` is set.
      auto t = text_values(item);
      return t ? "number " + t->front() : "number <damaged>";
    }
    case kTypeTime: {
      auto t = text_values(item);
      return t ? "time " + t->front() : "time <damaged>";
    }
    default:
      return fmt::format("type {}, {} bytes {}", item.type, item.value.size(), hex(item.value, 32));
  }
}

Result<std::string> dump(DbFile& db, const std::string& shown_name) {
  auto info = db.info();
  if (!info) return tl::unexpected(info.error());
  auto acl = db.acl();
  if (!acl) return tl::unexpected(acl.error());
  // Deleted notes are asked for as well, so that their IDs and UNIDs still appear.
  auto notes = db.all_notes(true);
  if (!notes) return tl::unexpected(notes.error());

  std::string out = fmt::format("database {}\n", shown_name);
  out += fmt::format("  title {}\n", quote_text(info->title));
  if (!info->categories.empty()) out += fmt::format("  categories {}\n", quote_text(info->categories));
  out += fmt::format("  identity {}\n", hex(info->identity, 16));
  if (info->is_template) out += fmt::format("  template {}\n", quote_text(info->template_name));
  for (const auto& e : *acl)
    out += fmt::format("  acl {} {} ({}){}\n", quote_text(e.name), level_name(e.level), e.level,
                       e.flags ? fmt::format(" flags 0x{:04x}", e.flags) : std::string());
  for (const auto& n : *notes) {
    out += fmt::format("note {} {} unid {} seq {}", n.id, class_name(n.note_class), unid_hex(n.oid.unid()),
                       n.oid.sequence());
    // A deleted note has no items left, and its modification time is the time DbFile::remove
    // marked it.
    if (n.deleted) {
      out += fmt::format(" deleted {}\n", time_text(n.modified));
      continue;
    }
    out += fmt::format(" created {} modified {}", time_text(n.created), time_text(n.modified));
    if (n.profile_name)
      out += fmt::format(" profile {}{}", quote_text(*n.profile_name), n.profile_user ? " user " + quote_text(*n.profile_user) : "");
    out += "\n";
    for (const auto& i : n.items) {
      std::string flags;
      if (i.sealed()) flags += " sealed";
      if (i.flags & kFlagSummary) flags += " summary";
      out += fmt::format("  {}{}: {}\n", i.name, flags, describe_value(i));
    }
  }
  return out;
}

}  // namespace jurix::store
