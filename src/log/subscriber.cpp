#include "log/subscriber.hpp"

#include <atomic>

#include "log/format.hpp"

namespace tovek::log {
namespace {

// The hot path of every log statement reads this once; no lock is ever taken to ask enabled().
std::atomic<const Subscriber*> g_installed{nullptr};

}  // namespace

void ConsoleLayer::record(Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields) {
  writer_.write(format_console(level, target, message, fields));
}

void FileLayer::record(Level, std::string_view, std::string_view message,
                       std::span<const Field> fields) {
  std::string body;
  body.reserve(message.size() + 1 + 16 * fields.size());
  append_message(body, message, fields);
  body += '\n';
  writer_->write(body);
}

bool Subscriber::enabled(Level level, std::string_view target) const {
  for (const auto& layer : layers_)
    if (layer->enabled(level, target)) return true;
  return false;
}

void Subscriber::emit(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) const {
  for (const auto& layer : layers_)
    if (layer->enabled(level, target)) layer->record(level, target, message, fields);
}

Expected<void, Error> install_subscriber(std::unique_ptr<Subscriber> subscriber) {
  const Subscriber* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel))
    return unexpected(Error("The log subscriber is already installed."));
  subscriber.release();  // owned by the process from now on
  return {};
}

const Subscriber* exchange_subscriber_for_tests(const Subscriber* subscriber) {
  return g_installed.exchange(subscriber, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  const Subscriber* s = g_installed.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message) {
  emit(level, target, std::move(message), std::span<const Field>());
}

void emit(Level level, std::string_view target, std::string message, std::span<const Field> fields) {
  if (const Subscriber* s = g_installed.load(std::memory_order_acquire))
    s->emit(level, target, message, fields);
}

}  // namespace tovek::log
