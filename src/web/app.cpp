/*
 * Gathers settings, routes, error handlers, hooks and shared state in one core object, then turns
 * that core into a server. The registering calls write straight into the core; prepare() runs the
 * start-up hooks, has the router finish its routes, and only then sorts the hooks into one list
 * for each kind of event. The core is held by shared pointer, so the App and the server made from
 * it refer to the same object.
 */
#include "web/detail/app_core.hpp"

#include <cstdlib>
#include <typeinfo>

#include "log/log.hpp"
#include "util/error.hpp"
#include "web/detail/caught.hpp"
#include "web/detail/security_headers.hpp"
#include "web/server.hpp"
#include "web/uri.hpp"

namespace tovek::web {

App::App(Settings settings) : core_(std::make_shared<Core>()) {
  core_->settings = std::move(settings);
  core_->key = CookieKey::derive(core_->settings.secret_key);
  attach(std::make_shared<SecurityHeaders>());
}
App::~App() = default;
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

namespace {
MountBase checked_base(std::string_view base) {
  auto m = check_mount_base(base);
  if (!m) {
    // Bases are fixed texts of the program: an invalid one is a programming error.
    TLOG_ERROR("web", "Invalid mount base: {}", m.error());
    std::abort();
  }
  if (m->dropped_query) TLOG_WARN("web", "Mount base {} holds a query; the query is dropped.", base);
  return std::move(*m);
}
}  // namespace

App& App::mount(std::string_view base, std::vector<Route> routes) {
  MountBase m = checked_base(base);
  for (auto& r : routes) core_->router.add(m.path, std::move(r));
  return *this;
}

std::vector<App::MountedRoute> App::mounted_routes() const {
  std::vector<MountedRoute> out;
  out.reserve(core_->router.entries().size());
  for (const RouteEntry& e : core_->router.entries())
    out.push_back({e.base, e.route.method, e.route.uri, e.rank, e.route.name});
  return out;
}

App& App::register_catcher(std::string_view base, Status status, Catcher catcher) {
  MountBase m = checked_base(base);
  CatcherEntry e{{}, status, std::move(catcher)};
  // The base is kept as decoded segments rather than as text, in the form that a match on segment
  // boundaries needs.
  for (std::string_view raw : split_path(m.path)) e.base.push_back(*decode_segment(raw));
  core_->catchers.push_back(std::move(e));
  return *this;
}

App& App::attach(std::shared_ptr<Hook> hook) {
  if (!hook) return *this;
  auto& hooks = core_->hooks;
  // kinds() is a set of bits. For a singleton the dynamic types are compared, so a hook of the
  // same class gives way whatever its name, and the new one goes to the end of the order instead
  // of taking the old place.
  if (hook->kinds() & kSingleton) {
    const Hook& h = *hook;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
      const Hook& other = **it;
      if (typeid(other) == typeid(h)) {
        // Logged before the erase, which may destroy the hook that `other` refers to.
        TLOG_DEBUG("web", "Singleton hook {} replaces {}.", hook->name(), other.name());
        hooks.erase(it);
        break;
      }
    }
  }
  hooks.push_back(std::move(hook));
  return *this;
}

void App::set_tls_selector(TlsSelector selector) { core_->tls_selector = std::move(selector); }
const Settings& App::settings() const { return core_->settings; }
SharedState& App::shared_state() { return core_->state; }
const SharedState& App::shared_state() const { return core_->state; }

std::vector<std::string> App::hook_names() const {
  std::vector<std::string> out;
  for (const auto& h : core_->hooks) out.push_back(h->name());
  return out;
}

Task<Expected<Server, Error>> App::prepare() && {
  // Copied, not moved out of core_: the start-up hooks receive *this and reach the core through
  // it.
  std::shared_ptr<Core> core = core_;
  // By index and with an own pointer to the hook, because a start-up hook may attach others: that
  // can reallocate the vector, and a hook added at the end still gets its turn.
  for (std::size_t i = 0; i < core->hooks.size(); ++i) {
    std::shared_ptr<Hook> h = core->hooks[i];
    if (!(h->kinds() & kStartup)) continue;
    auto r = co_await caught([&] { return h->on_startup(*this); });
    // The outer error comes from `caught` and gets the hook's name in front; the inner one is the
    // hook's own answer and passes on as it is.
    if (!r) co_return make_unexpected(Error("start-up hook " + h->name() + " failed: " + r.error()));
    if (!*r) co_return make_unexpected(Error(std::move(r->error())));
  }
  // After the hooks, so that routes they mount are checked too.
  if (auto fin = core->router.finish(); !fin) co_return make_unexpected(Error(std::move(fin.error())));

  std::string names;
  for (const auto& h : core->hooks) {
    unsigned k = h->kinds();
    // A hook with several bits joins several lists, each in attach order. The lists hold bare
    // pointers, which stay good only while core->hooks keeps its owners.
    if (k & kRequest) core->request_hooks.push_back(h.get());
    if (k & kResponse) core->response_hooks.push_back(h.get());
    if (k & kLaunch) core->launch_hooks.push_back(h.get());
    if (k & kShutdown) core->shutdown_hooks.push_back(h.get());
    if (k & kFields) h->put_fields(core->fixed_fields, core->settings);
    if (!names.empty()) names += ", ";
    names += h->name();
  }
  TLOG_INFO("web", "Hooks attached: {}", names);
  core->prepared = true;
  co_return make_server(std::move(core));
}

}  // namespace tovek::web
