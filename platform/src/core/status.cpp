/*
 * Keeps one process-wide map from status code to text, filled by registrar objects and read when a
 * status is formatted. Registration and lookup mask the status the same way, so a status finds its
 * text whether or not its flag bits are set. One mutex guards the map, and lookups copy the text
 * out before they return.
 */
#include "core/status.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace jurix {
namespace {

// Holds bare pointers, so the area and text given to a registrar must live as long as the process,
// as string literals do.
struct Entry {
  const char* area;
  const char* text;
};

struct Table {
  std::mutex lock;
  std::unordered_map<JSTATUS, Entry> entries;
};

// Built on first use, so that registrars in other translation units can run in any order.
Table& table() {
  static Table t;
  return t;
}

// Keeps the low 14 bits: 0x4106 and 0x0106 both become 0x0106, which is 262.
constexpr JSTATUS kCodeMask = 0x3fff;

}  // namespace

StatusRegistrar::StatusRegistrar(const char* area, std::initializer_list<StatusText> texts) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  for (const auto& s : texts) {
    const JSTATUS code = s.code & kCodeMask;
    // emplace leaves an existing entry alone, so on a clash `it` still names the area that
    // registered first. A code listed twice within one area clashes too, and that area is then
    // printed twice.
    auto [it, inserted] = t.entries.emplace(code, Entry{area, s.text});
    if (!inserted) {
      std::fprintf(stderr, "jurix: status %u is registered by both %s and %s\n", code,
                   it->second.area, area);
      std::abort();
    }
  }
}

std::string status_text(JSTATUS status) {
  const JSTATUS code = status & kCodeMask;
  Table& t = table();
  {
    std::lock_guard guard(t.lock);
    if (auto it = t.entries.find(code); it != t.entries.end()) return it->second.text;
  }
  // Shows the masked code, not the status as passed: if 0x3ffe has no entry, 0x7ffe gives "Unknown
  // status 16382 (0x3ffe)".
  return fmt::format("Unknown status {} (0x{:04x})", code, code);
}

// Lets a caller tell a registered text from the fallback that status_text() makes up for an
// unknown code.
bool status_known(JSTATUS status) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  return t.entries.count(status & kCodeMask) != 0;
}

// The statuses of the core, of the process and add-in services and of the message queues. They are
// registered here, beside the table, so that every program that formats a status has them.
static const StatusRegistrar kCoreStatuses(
    "core",
    {
        {JERR_OK, "No error"},
        {JERR_BAD_HANDLE, "Invalid handle: it is stale, released, 0 or of another kind"},
        {JERR_BAD_ARGUMENT, "Invalid argument: a null pointer, a size of 0 or a value out of range"},
        {JERR_NOT_INITIALIZED, "The platform is not initialized in this process (JurixInit)"},
        {JERR_DATA_DIRECTORY,
         "The data directory is missing, unusable or writable by group or others"},
        {JERR_SETTINGS_FILE, "The settings file jurix.ini cannot be read or has a line that does "
                             "not parse"},
        {JERR_CONTROL_STORE, "The control store of queues, status lines and statistics failed"},
        {JERR_NO_MEMORY, "Out of memory, or a memory handle could not be locked"},
        {JERR_FAULT_INJECTED, "Injected fault (the fault setting names no status)"},
        {JERR_BUFFER_TOO_SMALL, "The buffer is too small"},
        {JERR_ALREADY_INITIALIZED, "Already initialized in this process"},
        {JERR_NO_SERVER_NAME, "This server's name is not set (ServerName in jurix.ini)"},
        {JERR_MQ_EMPTY, "The message queue is empty"},
        {JERR_MQ_NOT_FOUND, "No message queue of that name"},
        {JERR_MQ_EXISTS, "The message queue is owned by another running process"},
        {JERR_MQ_TOO_LONG, "The message is longer than a queue accepts"},
        {JERR_MQ_BUFFER, "The buffer cannot hold the waiting message"},
        {JERR_MQ_FULL, "The message queue holds as many messages as its quota allows"},
        {JERR_MQ_OWNER_GONE, "The process that owns the message queue is no longer running"},
        {JERR_TASK_NOT_RUNNING, "No running task of that name"},
        {JERR_STAT_KIND, "Unknown kind of statistic value"},
        {JERR_THREAD_NOT_INIT, "The thread was never initialized (jurix_thread_init)"},
        {JERR_OIDC_NOT_CONFIGURED, "OIDC services are not configured"},
        {JERR_MISSING_ENTRY & kCodeMask,
         "The entry point is not available in this version of the platform"},
    });

}  // namespace jurix
