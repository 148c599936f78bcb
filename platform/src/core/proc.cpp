/*
 * Identifies processes by ID and start time, both checked against /proc. self() yields the
 * identity to record, and alive() later reads the same fields again and compares.
 */
#include "core/proc.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/fileio.hpp"

namespace jurix::proc {
namespace {

struct Stat {
  char state = '?';
  int64_t start = -1;
};

// Fields after the command name (which may hold blanks and parentheses): state is field 3,
// starttime field 22.
bool read_stat(int64_t pid, Stat& out) {
  auto text = fileio::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  // The last ')' ends the name, so "42 (a) b) S 1" still yields state S.
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return false;
  const char* p = text->c_str() + close + 2;
  out.state = *p;
  int field = 3;
  // Starts at field 3 and counts blanks, so 19 of them lead to the start time.
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (field != 22) return false;
  out.start = std::strtoll(p, nullptr, 10);
  return true;
}

}  // namespace

Identity self() {
  static std::atomic<int64_t> cached_pid{0};
  static std::atomic<int64_t> cached_start{0};
  const int64_t pid = ::getpid();
  if (cached_pid.load() == pid) return Identity{pid, cached_start.load()};
  Stat st;
  const int64_t start = read_stat(pid, st) ? st.start : 0;
  cached_start.store(start);
  // Stored after the start time, so a thread that sees the new ID also sees the start belonging to
  // it.
  cached_pid.store(pid);
  return Identity{pid, start};
}

bool alive(const Identity& who) {
  if (who.pid <= 0) return false;
  Stat st;
  if (!read_stat(who.pid, st)) return false;
  // A different start time means the ID now belongs to another process.
  return st.start == who.start && st.state != 'Z' && st.state != 'X';
}

}  // namespace jurix::proc
