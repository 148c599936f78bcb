#pragma once
// The platform services of an add-in task: SDK initialisation, the server console log, the status
// line and the server statistics. The message queue is in mq.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "japi/japi.hpp"

namespace tovek::japi {

inline constexpr std::string_view TASK_NAME = "Tovek";

// AddInSDKInit with the process arguments as untranslated UTF-8.
Expected<void, Error> addin_sdk_init();

struct DefaultStatusLine {
  void* pointer = nullptr;  // ignored by callers
  uint32_t handle = 0;
};
DefaultStatusLine addin_query_status_line();

// One line on the server console: `task`, ": " and the message with every '%' doubled, cut to at
// most 500 bytes at a character boundary and without trailing '%'. Always answers true.
bool addin_log_message(std::string_view task, std::string message);
bool addin_log_message_text(std::string_view task, std::string_view message);

// The statistics the task publishes, each with its value.
struct ServerStat {
  enum class Kind { VersionServer, VersionWeb };
  Kind kind;
  std::string value;
  static ServerStat version_server(std::string v) { return {Kind::VersionServer, std::move(v)}; }
  static ServerStat version_web(std::string v) { return {Kind::VersionWeb, std::move(v)}; }
};
JResult<void> update_stat(uint16_t flags, const ServerStat& stat);

}  // namespace tovek::japi
