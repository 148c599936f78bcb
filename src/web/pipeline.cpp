// The request pipeline of a prepared application: request hooks, routing with forwards and error
// handlers, deferred steps, cookies, response hooks and HEAD.

#include <exception>
#include <optional>

#include "log/log.hpp"
#include "util/error.hpp"
#include "web/detail/app_core.hpp"
#include "web/detail/caught.hpp"
#include "web/detail/request_impl.hpp"
#include "web/uri.hpp"

namespace tovek::web {

namespace {

// The answer of the error handler `c` for `s`; none, after the line that says why, when it threw
// or did not succeed.
Task<std::optional<Response>> answer_of(const Catcher& c, Status s, Request& req) {
  auto o = co_await caught([&] { return c(s, req); });
  if (o && o->is_success()) co_return std::move(*o).value();
  if (!o)
    TLOG_ERROR("web", "Error handler for status {} threw: {}", s.code, o.error());
  else
    TLOG_WARN("web", "Error handler for status {} failed with status {}.", s.code, o->status().code);
  co_return std::nullopt;
}

}  // namespace

const Catcher* App::Core::find_catcher(Status s, const PathSegments& path) const {
  // The leading segments are decoded here, so that a path with a later segment that does not
  // decode is still answered by the handler of a base it begins with.
  const auto segments = path.raw();
  const CatcherEntry* best = nullptr;
  for (const auto& c : catchers) {
    if (c.status != s || c.base.size() > segments.size()) continue;
    if (best && best->base.size() >= c.base.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < c.base.size() && prefix; ++i) {
      auto d = decode_segment(segments[i]);
      prefix = d && *d == c.base[i];
    }
    if (prefix) best = &c;
  }
  return best ? &best->catcher : nullptr;
}

Task<Response> App::Core::catch_status(Status s, Request& req) const {
  auto& impl = req.impl();
  impl.route = nullptr;
  if (impl.segments.raw().empty()) impl.segments.assign(req.raw_path());
  const Catcher* c = find_catcher(s, impl.segments);
  if (!c) co_return default_response(s);
  if (auto answer = co_await answer_of(*c, s, req)) co_return std::move(*answer);
  // The handler for 500 answers in its place.
  if (s.code != 500)
    if (const Catcher* c500 = find_catcher(500, impl.segments))
      if (auto answer = co_await answer_of(*c500, Status{500}, req)) co_return std::move(*answer);
  co_return default_response(500);
}

// The error handler's answer for the refusal's status, with the fields the refusal names. An
// answer of another status (a handler that failed, or one that redirects) is no answer to the
// refusal, so it gets none of them.
Task<Response> App::Core::answer_refusal(Declined d, Request& req) const {
  Response res = co_await catch_status(d.status, req);
  if (res.status() == d.status)
    for (const RefusalField& f : d.fields) res.headers().set(f.name, f.value);
  co_return res;
}

void App::Core::enter(Request& req, const ShutdownHandle& shutdown) const {
  auto& impl = req.impl();
  impl.settings = &settings;
  impl.state = &state;
  impl.key = &key;
  impl.shutdown = shutdown;
  for (Hook* h : request_hooks) {
    try {
      h->on_request(req);
    } catch (const std::exception& e) {
      TLOG_ERROR("web", "Request hook {} threw: {}", h->name(), e.what());
    }
  }
  impl.segments.assign(req.raw_path());
  router.match({impl.method, impl.segments, req.raw_query(), req.header("Content-Type")}, impl.candidates);
  if (impl.candidates.empty())
    TLOG_DEBUG("web::request", "No route matches {} {}.", req.method_text(), req.raw_path());
}

Task<void> App::Core::run_deferred(Request& req) const {
  auto& impl = req.impl();
  // Deferred steps may register further steps; run them all in order.
  for (std::size_t i = 0; i < impl.deferred.size(); ++i) {
    auto step = std::move(impl.deferred[i]);
    if (auto ran = co_await caught([&] { return step(req); }); !ran)
      TLOG_ERROR("web", "A deferred request step threw: {}", ran.error());
  }
  impl.deferred.clear();
}

void App::Core::finish(Request& req, Response& res) const {
  auto& impl = req.impl();
  if (impl.jar && impl.jar->has_changes())
    for (auto& v : impl.jar->delta()) res.headers().add("Set-Cookie", std::move(v));

  for (Hook* h : response_hooks) {
    try {
      h->on_response(req, res);
    } catch (const std::exception& e) {
      TLOG_ERROR("web", "Response hook {} threw: {}", h->name(), e.what());
    }
  }

  // HEAD: the headers of the GET answer, no body. The length it would have had stays known.
  if (impl.method == Method::Head) {
    std::optional<std::uint64_t> length;
    if (auto* b = std::get_if<BytesBody>(&res.body())) length = b->data.size();
    if (auto* f = std::get_if<FileBody>(&res.body())) length = f->file.size();
    if (auto* s = std::get_if<StreamBody>(&res.body())) length = s->length;
    if (!res.is_websocket()) {
      res.set_body(EmptyBody{});
      res.headers().remove("Content-Length");
      if (length) res.headers().set("Content-Length", std::to_string(*length));
    }
  }
  TLOG_DEBUG("web::request", "{} {} {}", req.method_text(), req.target(), res.status().code);
}

// The routing runs in this frame rather than in one of its own, which every request would pay
// for, and what waits for nothing runs in plain functions around it: a coroutine keeps every local
// of its own in its frame, which must stay small enough for the allocator's cache of frames.
Task<Response> App::Core::dispatch(Request& req, const ShutdownHandle& shutdown) const {
  auto& impl = req.impl();
  enter(req, shutdown);
  // The handlers' answer; else what the error handlers answer for: the error a handler declined
  // with (500 when it threw), the last forward's status, 404 when no route matched.
  std::optional<Outcome<Response>> o;
  Declined refused = forward(404);
  for (const RouteEntry* e : impl.candidates) {
    impl.route = e;
    // Caught here, not through caught(), whose frame every request would pay for.
    std::exception_ptr thrown;
    try { o.emplace(co_await e->route.handler(req)); } catch (...) { thrown = std::current_exception(); }
    if (thrown) {
      TLOG_ERROR("web", "Route {} threw: {}", e->route.name, what_of(thrown));
      refused = error(500);
      break;
    }
    if (o->is_success()) break;
    refused = o->declined();
    if (o->is_error()) {
      TLOG_INFO("web::request", "Route {} failed with status {}.", e->route.name, o->status().code);
      break;
    }
    TLOG_DEBUG("web::request", "Route {} forwarded with status {}.", e->route.name, o->status().code);
    o.reset();
  }
  Response res;
  if (o && o->is_success())
    res = std::move(*o).value();
  else
    res = co_await answer_refusal(refused, req);
  impl.route = nullptr;
  if (!Status::is_known(res.status().code)) {
    TLOG_ERROR("web", "A response carried the unknown status {}; answering 500.", res.status().code);
    res = default_response(500);
  }
  if (!impl.deferred.empty()) co_await run_deferred(req);
  finish(req, res);
  co_return res;
}

}  // namespace tovek::web
