#pragma once
// The add-in task services of this process: the task's registration, its stop request (signals,
// `jurixadm stop`, `jurixadm tell TASK quit`), status lines, statistics and the queues it owns.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/handles.hpp"
#include "process/runtime.hpp"

namespace jurix::addin {

struct StatusLine : HandleObject {
  static constexpr int kKind = JURIX_KIND_STATUS_LINE;
  explicit StatusLine(int64_t r) : row(r) {}
  const int64_t row;
  std::mutex lock;
  std::string last_text;  // written only when it changes
};

struct Queue : HandleObject {
  static constexpr int kKind = JURIX_KIND_QUEUE;
  Queue(int64_t i, std::string n) : id(i), name(std::move(n)) {}
  const int64_t id;
  const std::string name;
};

// The queues this process created: the queue goes when the process closes its last handle.
struct OwnedQueue {
  std::string name;
  int open_handles = 0;
};

struct State {
  std::mutex lock;
  bool registered = false;
  std::string task_name;
  JHANDLE default_line = 0;
  std::map<int64_t, OwnedQueue> owned;
};
State& state();

// At jurix_term: removes what the process left in the control store, gives the signals back.
void terminate(Runtime& rt);

}  // namespace jurix::addin
