#pragma once
// Process identity for the rows a process leaves in the control store. A process ID alone is not
// enough once the system reuses it, so a process is named by its ID and its start time (clock
// ticks since boot, from /proc/<pid>/stat); a row whose process is gone, or a zombie, is dead.

#include <cstdint>

namespace jurix::proc {

struct Identity {
  int64_t pid = 0;
  int64_t start = 0;
  bool operator==(const Identity&) const = default;
};

// This process (computed again after a fork).
Identity self();

bool alive(const Identity& who);

}  // namespace jurix::proc
