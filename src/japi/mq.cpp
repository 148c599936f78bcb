/*
 * Opens, creates, reads and closes platform message queues by name. Both ways of opening translate
 * the name once and meet in open_translated, whose handle the caller passes to mq_get and finally
 * to mq_close. Platform statuses come back as boxed errors, except that an empty queue is an
 * ordinary answer without a message.
 */
#include "japi/mq.hpp"

#include <algorithm>

#include "jurixlib.h"

namespace tovek::japi {

std::string task_queue_name(std::string_view task) {
  std::string name(TASK_QUEUE_PREFIX);
  name += task;
  return name;
}

namespace {

Expected<uint32_t, Error> open_translated(const std::string& name) {
  JHANDLE handle = 0;
  if (auto status = jurix_mq_open(name.data(), 0, &handle); status != 0) {
    // A handle left by a failed open is closed here, because the caller receives only the error.
    if (handle != 0) jurix_mq_close(handle, 0);
    return make_unexpected(JurixError::from_status(status).boxed());
  }
  return handle;
}

}  // namespace

Expected<uint32_t, Error> mq_create(std::string_view name, std::optional<uint16_t> quota) {
  const std::string text = string_to_jmbcs(name);
  if (auto status = jurix_mq_create(text.data(), quota.value_or(0), 0); status != 0)
    return make_unexpected(JurixError::from_status(status).boxed());
  return open_translated(text);
}

Expected<uint32_t, Error> mq_open(std::string_view name) {
  return open_translated(string_to_jmbcs(name));
}

Expected<std::optional<std::string>, Error> mq_get(uint32_t queue, uint8_t option,
                                                   std::optional<uint32_t> value) {
  std::string buffer(JURIX_MQ_MAX_MESSAGE, '\0');
  uint16_t length = 0;
  auto status = jurix_mq_get(queue, buffer.data(), static_cast<uint16_t>(buffer.size()), option,
                             value.value_or(0), &length);
  if (status == JERR_MQ_EMPTY) return std::optional<std::string>();
  if (status != 0) return make_unexpected(JurixError::from_status(status).boxed());
  // Cuts the buffer to the reported length, capped so that resize can never grow it beyond the
  // bytes offered to the platform.
  buffer.resize(std::min<size_t>(length, JURIX_MQ_MAX_MESSAGE));
  return std::optional<std::string>(std::move(buffer));
}

void mq_close(uint32_t queue) {
  // Zero stands for no queue, so closing it does nothing.
  if (queue != 0) jurix_mq_close(queue, 0);
}

}  // namespace tovek::japi
