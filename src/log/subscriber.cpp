#include "log/subscriber.hpp"

#include <atomic>

#include "log/format.hpp"
#include "util/text.hpp"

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

// The escaping happens here, once for every layer, so that no layer can write a control character
// that came with a login name, a peer's answer or any other text from outside: a line feed would
// start a line that reads like one of the task's own, and ESC would reach the operator's terminal.
// Most events need no escape and pass without a copy.
void Subscriber::emit(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) const {
  bool fields_clean = true;
  for (const auto& f : fields) fields_clean = fields_clean && !text::has_log_escape(f.value);
  std::vector<Field> escaped_fields;
  if (!fields_clean) {
    escaped_fields.reserve(fields.size());
    for (const auto& f : fields) {
      std::string value;
      text::append_log_escaped(value, f.value);
      escaped_fields.push_back(Field{f.name, std::move(value)});
    }
    fields = escaped_fields;
  }
  if (!text::has_log_escape(message)) return record(level, target, message, fields);
  std::string escaped;
  escaped.reserve(message.size() + 16);
  text::append_log_escaped(escaped, message);
  record(level, target, escaped, fields);
}

void Subscriber::emit_block(Level level, std::string_view target, std::string_view head,
                            std::span<const std::string> lines) const {
  std::string message;
  text::append_log_escaped(message, head);
  message += '\n';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += '\n';
    text::append_log_escaped(message, lines[i]);
  }
  record(level, target, message, {});
}

void Subscriber::record(Level level, std::string_view target, std::string_view message,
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

void emit_block(Level level, std::string_view target, std::string_view head,
                std::span<const std::string> lines) {
  if (const Subscriber* s = g_installed.load(std::memory_order_acquire))
    s->emit_block(level, target, head, lines);
}

}  // namespace tovek::log
