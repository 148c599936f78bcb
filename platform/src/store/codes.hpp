#pragma once
// Numbers of the note store: its statuses, item types, item flags and note classes. The statuses
// whose meaning the task relies on (546, 551) are in jurixlib.h; these are the store's own.

#include <cstdint>

#include "jurixlib.h"

namespace jurix::store {

// Statuses (texts in status_texts.cpp, registered with the core's status table).
inline constexpr JSTATUS kDbNotFound = 0x0301;       // no database file at that path
inline constexpr JSTATUS kDbExists = 0x0302;         // a file already exists where one is created
inline constexpr JSTATUS kDbNotJdb = 0x0303;         // the file is not a database of this library
inline constexpr JSTATUS kDbIo = 0x0304;             // the database file could not be read or written
inline constexpr JSTATUS kBadPath = 0x0305;          // a path that is empty, malformed or escapes
inline constexpr JSTATUS kServerUnknown = 0x0306;    // no Server document names that server
inline constexpr JSTATUS kServerHandle = 0x0307;     // a server handle where a database is needed
inline constexpr JSTATUS kRemoteDb = 0x0308;         // a database path on another server
inline constexpr JSTATUS kDbInUse = 0x0309;          // the database is open and cannot be deleted
inline constexpr JSTATUS kNoDatabase = 0x030a;       // the note belongs to no database yet
inline constexpr JSTATUS kUnidExists = 0x030b;       // another note of the database has that UNID
inline constexpr JSTATUS kSealKey = 0x030c;          // the sealing key is missing or unusable
inline constexpr JSTATUS kDecrypt = 0x030d;          // a sealed value does not decrypt
inline constexpr JSTATUS kItemType = 0x030e;         // an item value does not fit its type
inline constexpr JSTATUS kNoSuchView = 0x030f;       // the database has no view of that name
inline constexpr JSTATUS kNotFormula = 0x0310;       // the memory handle holds no compiled formula
inline constexpr JSTATUS kFormulaSyntax = 0x0311;    // formula: syntax error
inline constexpr JSTATUS kFormulaFunction = 0x0312;  // formula: unknown @function
inline constexpr JSTATUS kFormulaUnterminated = 0x0313;  // formula: unterminated constant
inline constexpr JSTATUS kFormulaTooLarge = 0x0314;  // formula: too long or nested too deep
inline constexpr JSTATUS kNotAcl = 0x0315;           // the memory handle holds no ACL
inline constexpr JSTATUS kAclNoEntry = 0x0316;       // the ACL has no entry of that name
inline constexpr JSTATUS kAclLevel = 0x0317;         // an access level out of range
inline constexpr JSTATUS kNoServerDoc = 0x0318;      // this server has no Server document
inline constexpr JSTATUS kNoNetAddress = 0x0319;     // the Server document names no NetAddress
inline constexpr JSTATUS kProfileExists = 0x031a;    // a profile note of that name and user exists
inline constexpr JSTATUS kAclDuplicate = 0x031b;     // the ACL already has an entry of that name

// Item types. Time is the platform's fixed 1024; the others are this library's own.
inline constexpr uint16_t kTypeRaw = 1;          // opaque bytes (certificate data and the like)
inline constexpr uint16_t kTypeNumber = 768;     // one IEEE double
inline constexpr uint16_t kTypeTime = JURIX_ITEM_TYPE_TIME;  // 8 bytes, microseconds since 1970 UTC
inline constexpr uint16_t kTypeText = 1280;      // one text
inline constexpr uint16_t kTypeTextList = 1281;  // texts; jurix_item_append takes them NUL-separated

// Item flags. The platform hands some flags through (4 = summary) that the store only keeps.
inline constexpr uint16_t kFlagSummary = 0x0004;
inline constexpr uint16_t kFlagSealed = 0x0200;  // the value is stored encrypted

// Note classes.
inline constexpr uint16_t kClassDocument = JURIX_NOTE_CLASS_DOCUMENT;
inline constexpr uint16_t kClassInfo = 0x0002;
inline constexpr uint16_t kClassForm = 0x0004;
inline constexpr uint16_t kClassView = 0x0008;
inline constexpr uint16_t kClassDesign = 0x0020;  // other design notes (applications, scripts)

// The highest bit of a note ID marks a deleted entry in some ID lists, so store IDs stay below it.
inline constexpr uint32_t kMaxNoteId = 0x7fffffffu;

}  // namespace jurix::store
