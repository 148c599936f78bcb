#pragma once
// The task's message queue: console commands arrive on "MQ$" + task name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "japi/japi.hpp"

namespace tovek::japi {

inline constexpr std::string_view TASK_QUEUE_PREFIX = "MQ$";

std::string task_queue_name(std::string_view task);

// Creates the queue and opens it; answers the open handle.
Expected<uint32_t, Error> mq_create(std::string_view name, std::optional<uint16_t> quota = {});
// Opens an existing queue.
Expected<uint32_t, Error> mq_open(std::string_view name);
// The next message, none when the queue is empty. The bytes are the message as it was put; a
// caller that needs text checks that they are UTF-8.
Expected<std::optional<std::string>, Error> mq_get(uint32_t queue, uint8_t option = 0,
                                                   std::optional<uint32_t> value = {});
void mq_close(uint32_t queue);

}  // namespace tovek::japi
