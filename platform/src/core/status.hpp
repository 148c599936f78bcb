#pragma once
// The table of status texts that jurix_format_error reads. Every area of the library registers the
// statuses it can answer, with their texts, through one StatusRegistrar object at namespace scope:
//
//   static const jurix::StatusRegistrar kStoreStatuses("store", {
//       {JERR_ITEM_NOT_FOUND, "Item not found"},
//   });
//
// Put the registrar in the translation unit that holds the area's C entry points, so that it is
// linked into every program that can receive those statuses (the library is linked whole, tools
// and tests take what they reference). A code registered twice is a programming error and stops
// the program at start-up, naming both areas.

#include <initializer_list>
#include <string>

#include "jurixlib.h"

namespace jurix {

struct StatusText {
  JSTATUS code;      // without the two flag bits
  const char* text;  // UTF-8; a sentence without a final period
};

class StatusRegistrar {
 public:
  StatusRegistrar(const char* area, std::initializer_list<StatusText> texts);
};

// The text of a status, flags masked off; an unknown status gets a text naming its code.
std::string status_text(JSTATUS status);
// True when the masked status has a registered text.
bool status_known(JSTATUS status);

}  // namespace jurix
