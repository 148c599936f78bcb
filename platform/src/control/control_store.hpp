#pragma once
// The control store: one SQLite file (jurixctl.db) in the data directory that the running tasks
// and the administrator's tool share. It holds the registered tasks with their stop requests, the
// status lines, the message queues with their messages, and the statistics. Every row that belongs
// to a process carries the process's identity (ID and start time), so rows of a process that died
// are recognised as dead and never shown as live.
//
// Each operation is a short statement or transaction on a connection of the pool, so many threads
// of one process and several processes can use the store at once (WAL, busy time-out).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/proc.hpp"
#include "core/sqlite.hpp"

namespace jurix::control {

inline constexpr std::string_view kFileName = "jurixctl.db";

struct StatusLineRow {
  std::string name;
  std::string text;
};

struct StatRow {
  std::string facility;
  std::string name;
  uint16_t kind = JURIX_STAT_TEXT;
  std::string text;    // JURIX_STAT_TEXT
  double number = 0;   // JURIX_STAT_NUMBER
  int64_t time_us = 0; // JURIX_STAT_TIME: microseconds since 1970 UTC
};

class Store {
 public:
  // Opens the store of the data directory; the file and its tables are made when missing.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);

  // Tasks.
  Result<int64_t> register_task(std::string_view name, const proc::Identity& who);
  Result<void> unregister_task(int64_t id);
  Result<bool> stop_requested(int64_t id);
  // Asks every running task of that name (any letter case) to stop; JERR_TASK_NOT_RUNNING when
  // there is none.
  Result<void> request_stop(std::string_view name);

  // Status lines.
  Result<int64_t> create_status_line(std::string_view name, const proc::Identity& who);
  Result<void> set_status_text(int64_t id, std::string_view text);
  Result<void> delete_status_line(int64_t id);
  Result<std::vector<StatusLineRow>> live_status_lines();

  // Queues. Names compare case-insensitively (ASCII).
  // A new queue owned by `who`. A queue of that name owned by a live process gives
  // JERR_MQ_EXISTS; one left by a dead process is taken over (its messages, addressed to a
  // process that is gone, are dropped).
  Result<int64_t> create_queue(std::string_view name, uint16_t quota, const proc::Identity& who);
  // The queue's ID: JERR_MQ_NOT_FOUND when there is none, JERR_MQ_OWNER_GONE when its owner died.
  Result<int64_t> find_live_queue(std::string_view name);
  Result<void> delete_queue(int64_t id);
  // Appends a message to a live queue.
  Result<void> put(std::string_view name, std::string_view bytes);
  // Takes the oldest message, exactly once across all readers: JERR_MQ_EMPTY when there is none,
  // JERR_MQ_NOT_FOUND when the queue went, JERR_MQ_BUFFER (the message stays) when it is longer
  // than `capacity`.
  Result<std::string> take(int64_t queue_id, size_t capacity);

  // Statistics belong to the process that published them: one row per (facility, name) and
  // process, replaced by that process's next update and removed with the process, so a process
  // that ends takes only its own values along.
  Result<void> update_stat(const StatRow& stat, const proc::Identity& who);
  // Statistics of running processes, ordered by facility and name; only `facility` when given.
  // Where several running processes published one statistic, the latest update is shown.
  Result<std::vector<StatRow>> live_stats(std::optional<std::string_view> facility);

  // Removes every row of the process (its task, status lines, queues and statistics).
  Result<void> remove_process(const proc::Identity& who);
  // Removes the rows of processes that are gone.
  Result<void> prune_dead();

  const std::filesystem::path& path() const { return pool_.path(); }

 private:
  explicit Store(std::filesystem::path file);
  Result<sql::Pool::Lease> lease();

  sql::Pool pool_;
};

}  // namespace jurix::control
