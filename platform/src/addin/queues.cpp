// Message queues. A queue belongs to the process that created it; other processes and threads may
// open it and read from it, and each message is taken by exactly one reader (the control store
// deletes the row it hands out). The queue goes when its owner closes its last handle, leaves with
// jurix_addin_exit or terminates; one left by a process that died is taken over by the next
// creator.

#include <cstring>

#include "addin/addin.hpp"
#include "core/charset.hpp"
#include "jurixlib.h"

using namespace jurix;

namespace {

bool valid_queue_name(const char* name) { return name != nullptr && *name != 0; }

}  // namespace

extern "C" {

JSTATUS jurix_mq_create(const char* name, uint16_t quota, uint32_t) try {
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  if (!valid_queue_name(name)) return JERR_BAD_ARGUMENT;
  const std::string utf8 = charset::to_utf8(name);
  auto id = rt->store->create_queue(utf8, quota, rt->self);
  if (!id) return id.error().status;
  addin::State& s = addin::state();
  std::lock_guard guard(s.lock);
  s.owned[*id] = addin::OwnedQueue{utf8, 0};
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_mq_open(const char* name, uint32_t, JHANDLE* queue) try {
  if (queue) *queue = 0;
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  if (!valid_queue_name(name) || queue == nullptr) return JERR_BAD_ARGUMENT;
  const std::string utf8 = charset::to_utf8(name);
  auto id = rt->store->find_live_queue(utf8);
  if (!id) return id.error().status;
  addin::State& s = addin::state();
  std::lock_guard guard(s.lock);
  const JHANDLE h = handles().insert(std::make_shared<addin::Queue>(*id, utf8));
  if (h == 0) return JERR_NO_MEMORY;
  if (auto it = s.owned.find(*id); it != s.owned.end()) ++it->second.open_handles;
  *queue = h;
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

void jurix_mq_close(JHANDLE queue, uint32_t) try {
  auto q = handles().release<addin::Queue>(queue);
  if (!q) return;
  bool last = false;
  {
    addin::State& s = addin::state();
    std::lock_guard guard(s.lock);
    if (auto it = s.owned.find(q->id); it != s.owned.end() && --it->second.open_handles <= 0) {
      s.owned.erase(it);
      last = true;
    }
  }
  if (last)
    if (auto rt = runtime()) (void)rt->store->delete_queue(q->id);
} catch (...) {
}

JSTATUS jurix_mq_get(JHANDLE queue, char* buf, uint16_t size, uint32_t, uint32_t,
                     uint16_t* length) try {
  if (length) *length = 0;
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  auto q = handles().get<addin::Queue>(queue);
  if (!q) return JERR_BAD_HANDLE;
  if (buf == nullptr || length == nullptr) return JERR_BAD_ARGUMENT;
  auto body = rt->store->take(q->id, size);
  if (!body) return body.error().status;
  if (!body->empty()) std::memcpy(buf, body->data(), body->size());
  *length = static_cast<uint16_t>(body->size());
  return 0;
} catch (...) {
  return JERR_NO_MEMORY;
}

JSTATUS jurix_mq_put(const char* name, const char* message, uint16_t length) try {
  auto rt = runtime();
  if (!rt) return JERR_NOT_INITIALIZED;
  JURIX_FAULT_POINT();
  if (!valid_queue_name(name) || (message == nullptr && length > 0)) return JERR_BAD_ARGUMENT;
  auto r = rt->store->put(charset::to_utf8(name),
                          std::string_view(message ? message : "", message ? length : 0));
  return r ? JSTATUS{0} : r.error().status;
} catch (...) {
  return JERR_NO_MEMORY;
}

}  // extern "C"
