#pragma once
// Error: the boxed error that start-up and the platform layer carry. It holds a message and the
// chain of errors it wraps (outermost first), and reports itself in the layout the server console
// shows: the message, then an empty line, "Caused by:" and one indented line per cause. Also
// what_of, the text of a caught exception for the log line or the error that reports it.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovek {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose cause chain is `cause` (its message first, then its own causes).
  static Error wrap(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.causes_.push_back(cause.message_);
    e.causes_.insert(e.causes_.end(), cause.causes_.begin(), cause.causes_.end());
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The message, followed by "\n\nCaused by:\n    cause" lines when there are causes.
  std::string report() const {
    std::string out = message_;
    if (!causes_.empty()) {
      out += "\n\nCaused by:";
      for (const auto& c : causes_) {
        out += "\n    ";
        out += c;
      }
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// What `e` says: what() of a std::exception, `otherwise` for anything else thrown.
inline std::string what_of(const std::exception_ptr& e, std::string_view otherwise = "unknown exception") {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return std::string(otherwise);
  }
}

}  // namespace tovek
