#pragma once
// The subscriber: the layers that record events, each with its own filter, format and writer.
// init_logging builds one and installs it for the whole process; tests build their own from
// explicit filters, a writer callback and a directory.
//
// An event is formatted once per layer that takes it, in the thread that emits it, and handed to
// the layer's writer in one call, so the lines of one event stay together.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "log/console_writer.hpp"
#include "log/daily_file.hpp"
#include "log/filter.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::log {

class Layer {
 public:
  explicit Layer(Filter filter) : filter_(std::move(filter)) {}
  virtual ~Layer() = default;

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Formats and writes an event that enabled() has accepted. The subscriber has escaped the control
  // characters of the message and the field values; a line feed in `message` is a break between
  // the lines of an event of several lines.
  virtual void record(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) = 0;

 private:
  Filter filter_;
};

// Level, target, message and fields, without a time, to the server console.
class ConsoleLayer final : public Layer {
 public:
  ConsoleLayer(Filter filter, ConsoleWriter writer)
      : Layer(std::move(filter)), writer_(std::move(writer)) {}
  void record(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) override;

 private:
  ConsoleWriter writer_;
};

// The time, the message and its fields, without level and target, to the daily files.
class FileLayer final : public Layer {
 public:
  FileLayer(Filter filter, std::unique_ptr<DailyFileWriter> writer)
      : Layer(std::move(filter)), writer_(std::move(writer)) {}
  void record(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) override;

 private:
  std::unique_ptr<DailyFileWriter> writer_;
};

class Subscriber {
 public:
  explicit Subscriber(std::vector<std::unique_ptr<Layer>> layers) : layers_(std::move(layers)) {}

  bool enabled(Level level, std::string_view target) const;
  // Each layer whose filter takes the event records it, with its control characters escaped.
  void emit(Level level, std::string_view target, std::string_view message,
            std::span<const Field> fields) const;
  // The same for an event of several lines (log::emit_block).
  void emit_block(Level level, std::string_view target, std::string_view head,
                  std::span<const std::string> lines) const;

 private:
  void record(Level level, std::string_view target, std::string_view message,
              std::span<const Field> fields) const;

  std::vector<std::unique_ptr<Layer>> layers_;
};

// Makes `subscriber` the process-wide one. It then serves the process to its end and is never
// replaced or destroyed (threads may still log while the process exits), so a second call fails.
Expected<void, Error> install_subscriber(std::unique_ptr<Subscriber> subscriber);

// Puts `subscriber` (or none) in place of the installed one and answers the one it replaced. Tests
// only: nothing may be logging in another thread while it runs, and the caller keeps ownership.
const Subscriber* exchange_subscriber_for_tests(const Subscriber* subscriber);

}  // namespace tovek::log
