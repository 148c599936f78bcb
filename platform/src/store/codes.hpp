#pragma once
// Numbers of the note store under the names its code uses: statuses, item types, item flags and
// note classes. Those that callers of the C interface need are defined in jurixlib.h.

#include <cstdint>

#include "jurixlib.h"

namespace jurix::store {

// Statuses (numbers in jurixlib.h, texts in api_db.cpp).
inline constexpr JSTATUS kDbNotFound = JERR_DB_NOT_FOUND;
inline constexpr JSTATUS kDbExists = JERR_DB_EXISTS;
inline constexpr JSTATUS kDbNotJdb = JERR_DB_NOT_JDB;
inline constexpr JSTATUS kDbIo = JERR_DB_IO;
inline constexpr JSTATUS kBadPath = JERR_BAD_PATH;
inline constexpr JSTATUS kServerUnknown = JERR_SERVER_UNKNOWN;
inline constexpr JSTATUS kServerHandle = JERR_SERVER_HANDLE;
inline constexpr JSTATUS kRemoteDb = JERR_REMOTE_DB;
inline constexpr JSTATUS kDbInUse = JERR_DB_IN_USE;
inline constexpr JSTATUS kNoDatabase = JERR_NO_DATABASE;
inline constexpr JSTATUS kUnidExists = JERR_UNID_EXISTS;
inline constexpr JSTATUS kSealKey = JERR_SEAL_KEY;
inline constexpr JSTATUS kDecrypt = JERR_DECRYPT;
inline constexpr JSTATUS kItemType = JERR_ITEM_TYPE;
inline constexpr JSTATUS kNoSuchView = JERR_NO_SUCH_VIEW;
inline constexpr JSTATUS kNotFormula = JERR_NOT_FORMULA;
inline constexpr JSTATUS kFormulaSyntax = JERR_FORMULA_SYNTAX;
inline constexpr JSTATUS kFormulaFunction = JERR_FORMULA_FUNCTION;
inline constexpr JSTATUS kFormulaUnterminated = JERR_FORMULA_UNTERMINATED;
inline constexpr JSTATUS kFormulaTooLarge = JERR_FORMULA_TOO_LARGE;
inline constexpr JSTATUS kNotAcl = JERR_NOT_ACL;
inline constexpr JSTATUS kAclNoEntry = JERR_ACL_NO_ENTRY;
inline constexpr JSTATUS kAclLevel = JERR_ACL_LEVEL;
inline constexpr JSTATUS kNoServerDoc = JERR_NO_SERVER_DOC;
inline constexpr JSTATUS kNoNetAddress = JERR_NO_NET_ADDRESS;
inline constexpr JSTATUS kProfileExists = JERR_PROFILE_EXISTS;
inline constexpr JSTATUS kAclDuplicate = JERR_ACL_DUPLICATE;

// Item types. Time is the platform's fixed 1024; the others are this library's own.
inline constexpr uint16_t kTypeRaw = 1;          // opaque bytes (certificate data and the like)
inline constexpr uint16_t kTypeNumber = JURIX_ITEM_TYPE_NUMBER;  // one IEEE double
inline constexpr uint16_t kTypeTime = JURIX_ITEM_TYPE_TIME;  // 8 bytes, microseconds since 1970 UTC
inline constexpr uint16_t kTypeText = JURIX_ITEM_TYPE_TEXT;
inline constexpr uint16_t kTypeTextList = JURIX_ITEM_TYPE_TEXT_LIST;  // given NUL-separated

// Item flags. The platform hands some flags through (4 = summary) that the store only keeps.
inline constexpr uint16_t kFlagSummary = JURIX_ITEM_FLAG_SUMMARY;
inline constexpr uint16_t kFlagSealed = JURIX_ITEM_FLAG_SEALED;  // the value is stored encrypted

// Note classes.
inline constexpr uint16_t kClassDocument = JURIX_NOTE_CLASS_DOCUMENT;
inline constexpr uint16_t kClassInfo = 0x0002;
inline constexpr uint16_t kClassForm = 0x0004;
inline constexpr uint16_t kClassView = 0x0008;
inline constexpr uint16_t kClassDesign = 0x0020;  // other design notes (applications, scripts)

// The highest bit of a note ID marks a deleted entry in some ID lists, so store IDs stay below it.
inline constexpr uint32_t kMaxNoteId = 0x7fffffffu;

}  // namespace jurix::store
