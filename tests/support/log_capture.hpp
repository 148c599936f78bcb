#pragma once
// Records the log events of one test: installs a subscriber that keeps "LEVEL target: message"
// lines (with the subscriber's escapes), and puts the previous subscriber back when it goes.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/subscriber.hpp"
#include "util/text.hpp"

namespace tovek::test {

class LogCapture {
 public:
  LogCapture() {
    auto layer = std::make_unique<Recorder>(this);
    std::vector<std::unique_ptr<log::Layer>> layers;
    layers.push_back(std::move(layer));
    subscriber_ = std::make_unique<log::Subscriber>(std::move(layers));
    previous_ = log::exchange_subscriber_for_tests(subscriber_.get());
  }
  ~LogCapture() { log::exchange_subscriber_for_tests(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // `text` as a recorded message shows it: its control characters escaped.
  static std::string escaped(std::string_view text) {
    std::string out;
    text::append_log_escaped(out, text);
    return out;
  }
  size_t count_containing(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  class Recorder final : public log::Layer {
   public:
    explicit Recorder(LogCapture* owner) : log::Layer(*log::Filter::parse("trace")), owner_(owner) {}
    void record(log::Level level, std::string_view target, std::string_view message,
                std::span<const log::Field>) override {
      static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
      std::lock_guard lock(owner_->mutex_);
      owner_->lines_.push_back(std::string(names[static_cast<int>(level)]) + " " +
                               std::string(target) + ": " + std::string(message));
    }

   private:
    LogCapture* owner_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<log::Subscriber> subscriber_;
  const log::Subscriber* previous_ = nullptr;
};

}  // namespace tovek::test
