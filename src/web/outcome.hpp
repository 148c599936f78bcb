#pragma once
// Outcome<T>: what a guard or a handler answers. Three cases:
//   success(value)   the guard produced its value (the handler its response);
//   forward(status)  the route steps aside and the router tries the next matching route; the status
//                    is the answer when no route is left;
//   error(status)    routing stops and the error handler (catcher) for that status answers.
//
// Guards are awaited top down inside handlers, in the order their route needs, with WEB_TRY:
//
//   Task<Outcome<Response>> uconf(Request& req) {
//     WEB_TRY(session, co_await AuthenticatedSession::from_request(req));
//     WEB_TRY(kind, req.param("kind"));
//     auto deploy = web::optional(co_await DeployJdb::from_request(req));   // never declines
//     co_return Response::json(...);
//   }
//
// A declined outcome converts to an Outcome of any other type, so WEB_TRY can pass it on.

#include <cassert>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "web/status.hpp"

namespace tovek::web {

// A field that the answer to a refusal carries; its text lives as long as the program.
struct RefusalField {
  std::string_view name;
  std::string_view value;
};

// A non-success outcome without a value: the form in which forward and error travel between
// Outcomes of different types. `fields` go on the answer it becomes, whichever error handler
// writes that answer, when the answer keeps its status: a refusal that has to say what it would
// take (the WebSocket versions, say) says so once, where it refuses. A forward that a later
// route's forward replaces leaves its fields behind with its status.
struct Declined {
  enum class Kind : unsigned char { Forward, Error };
  Kind kind;
  Status status;
  std::span<const RefusalField> fields = {};
};

inline Declined forward(Status s, std::span<const RefusalField> fields = {}) {
  return {Declined::Kind::Forward, s, fields};
}
inline Declined error(Status s, std::span<const RefusalField> fields = {}) { return {Declined::Kind::Error, s, fields}; }

template <class T>
class [[nodiscard]] Outcome {
 public:
  using value_type = T;

  // Success from a value (implicit, so that `co_return Response::text("x");` works).
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Outcome> &&
                                 !std::is_same_v<std::decay_t<U>, Declined>,
                             int> = 0>
  Outcome(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Outcome(Declined d) : state_(std::in_place_index<1>, d) {}                      // NOLINT

  static Outcome success(T value) { return Outcome(std::move(value)); }
  static Outcome forward(Status s) { return Outcome(web::forward(s)); }
  static Outcome error(Status s) { return Outcome(web::error(s)); }

  bool is_success() const { return state_.index() == 0; }
  bool is_forward() const { return !is_success() && std::get<1>(state_).kind == Declined::Kind::Forward; }
  bool is_error() const { return !is_success() && std::get<1>(state_).kind == Declined::Kind::Error; }
  explicit operator bool() const { return is_success(); }

  // The status of a forward or an error (200 for a success).
  Status status() const { return is_success() ? Status{200} : std::get<1>(state_).status; }
  // The non-success part; only when !is_success().
  Declined declined() const {
    assert(!is_success());
    return std::get<1>(state_);
  }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // A forward or an error carried over to an Outcome of another type (only when !is_success()).
  template <class U>
  Outcome<U> rebind() const {
    return Outcome<U>(declined());
  }

 private:
  std::variant<T, Declined> state_;
};

// An optional guard: success gives the value, forward and error give none. It never fails.
template <class T>
std::optional<T> optional(Outcome<T>&& o) {
  if (o.is_success()) return std::optional<T>(std::move(o).value());
  return std::nullopt;
}

}  // namespace tovek::web

#define WEB_CAT_INNER(a, b) a##b
#define WEB_CAT(a, b) WEB_CAT_INNER(a, b)

// Evaluates `expr` (an Outcome); on success binds its value to a new variable `var`, otherwise
// co_returns the forward or error from the enclosing coroutine (whose result is an Outcome).
#define WEB_TRY(var, expr)                                               \
  auto WEB_CAT(web_try_, __LINE__) = (expr);                             \
  if (!WEB_CAT(web_try_, __LINE__).is_success())                         \
    co_return WEB_CAT(web_try_, __LINE__).declined();                    \
  auto var = std::move(WEB_CAT(web_try_, __LINE__)).value()
