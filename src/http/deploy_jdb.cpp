/*
 * Sends a logged-in user the deploy database that fits the user's organisation. serve gets the
 * organisation from the session's user name and awaits obtain_deploy_jdb, which waits for
 * DEPLOY_LOCK and then runs choose on the blocking pool; choose settles on the configured file, an
 * earlier build or a fresh one from build_org_file. A second blocking job opens the chosen file
 * for the response. Requests share the lock and the DeployDirectory that the route's handler
 * holds. Once the user is known, the failures handled here end in 404, apart from a missing
 * runtime, which gives 500.
 */
#include "http/deploy_jdb.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "http/deploy_lock.hpp"
#include "http/deploy_paths.hpp"
#include "http/session/authenticated_session.hpp"
#include "japi/names.hpp"
#include "log/log.hpp"
#include "rt/blocking.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovek::http::deploy_jdb {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CREATE_FAILED = "Failed to create deploy.jdb";

// A file counts as present when its metadata can be read.
bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

JurixError create_failed(const std::string& why) {
  return JurixError{0, 0, std::string(CREATE_FAILED) + ": " + why};
}

// The organisation's database, built into `org_path` through a temporary name.
JResult<fs::path> build_org_file(const std::string& organisation, const fs::path& org_path, const Builder& build) {
  fs::path building = org_path;
  // The suffix is added to the full name, so both names lie in the same directory and the rename
  // can swap the finished file in as one step. choose therefore never finds a half-built file
  // under org_path.
  building += DEPLOY_BUILDING_SUFFIX;
  // Left by a build that was cut short or whose clean-up failed: never served, now in the way.
  if (::unlink(building.c_str()) != 0 && errno != ENOENT)
    return make_unexpected(create_failed(building.string() + ": " + std::strerror(errno)));
  // No clean-up on failure: create_deploy_db deletes what it made, and anything still left is
  // unlinked by the next attempt.
  if (auto built = build(organisation, utf8::lossy(building.string())); !built)
    return make_unexpected(std::move(built.error()).with_message(CREATE_FAILED));
  if (::rename(building.c_str(), org_path.c_str()) != 0) {
    // Saved first, since the unlink below may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(building.c_str());
    return make_unexpected(create_failed("cannot rename " + building.string() + ": " + why));
  }
  return org_path;
}

JResult<fs::path> choose(const std::string& organisation, const std::optional<fs::path>& configured,
                         DeployDirectory& directory, const std::string& file_name, const Builder& build) {
  // Looked for at each request, so a configured file that is added or removed takes effect at
  // once, even over a database already built for the organisation.
  if (configured && present(*configured)) {
    TLOG_TRACE(LOG_TARGET, "Using {}.", text::quoted(configured->string()));
    return *configured;
  }
  // Only a private directory proves that a file in it is one this task built.
  auto private_dir = directory.get();
  if (!private_dir) return make_unexpected(create_failed(private_dir.error().message()));
  const fs::path org_path = *private_dir / file_name;
  // The lock is held across this test and the build, so a second request for the same organisation
  // waits and then finds the file here.
  if (present(org_path)) {
    TLOG_TRACE(LOG_TARGET, "Using previously created {}.", text::quoted(org_path.string()));
    return org_path;
  }
  TLOG_TRACE(LOG_TARGET, "Creating {}.", text::quoted(org_path.string()));
  return build_org_file(organisation, org_path, build);
}

// The administrator's ready-made file: tovekFiles/config/deploy.jdb, when tovekFiles is a text.
std::optional<fs::path> configured_path(const config::ConfigStore& store) {
  auto files = config::config_get(store, "tovekFiles");
  if (!files) {
    TLOG_WARN(LOG_TARGET, "Cannot read key 'tovekFiles' from config.");
    TLOG_DEBUG(LOG_TARGET, "Cannot read key 'tovekFiles' from config: {}", files.error().display());
  }
  const std::string* dir = files ? (*files)->as_string() : nullptr;
  if (!dir) {
    TLOG_WARN(LOG_TARGET, "Cannot read key 'tovekFiles' from config.");
    return std::nullopt;
  }
  return fs::path(*dir) / "config" / "deploy.jdb";
}

// The organisation of the logged-in user's name, or none (logged).
std::optional<std::string> organisation_of(const std::string& user) {
  auto dn = japi::names::parse_dn(user);
  if (!dn) {
    TLOG_WARN(LOG_TARGET, "Error parsing user's DN.");
    TLOG_TRACE(LOG_TARGET, "Error parsing user's DN: user={}", user);
    TLOG_DEBUG(LOG_TARGET, "Error parsing user's DN: {}", dn.error().text());
    return std::nullopt;
  }
  return japi::names::org_to_jmbcs(*dn);
}

web::Task<web::Outcome<web::Response>> serve(web::Request& req, const config::ConfigStore& store,
                                             const std::shared_ptr<DeployDirectory>& directory, const Builder& build) {
  std::string user;
  {
    // The handle goes before the answer is made: a session the guard has just started from an
    // LTPA2 token writes its cookie when it does.
    WEB_TRY(session, co_await session::AuthenticatedSession::from_request(req));
    user = session.user();
  }
  auto organisation = organisation_of(user);
  if (!organisation) co_return web::error(web::status::NotFound);
  const std::optional<fs::path> configured = configured_path(store);
  // An organisation that no file name can hold ("" or ".") has no database of its own.
  auto file_name = deploy_file_name(*organisation);
  if (!file_name) co_return web::error(web::status::NotFound);

  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return web::error(web::status::InternalServerError);
  auto chosen = co_await obtain_deploy_jdb(runtime->blocking(), directory, std::move(*organisation), configured,
                                           std::move(*file_name), build);
  if (!chosen) {
    TLOG_WARN(LOG_TARGET, "Error obtaining deploy opening/creating deploy.jdb.");
    TLOG_DEBUG(LOG_TARGET, "Error obtaining deploy opening/creating deploy.jdb: {}", chosen.error().text());
    co_return web::error(web::status::NotFound);
  }
  // Runs after the lock is released. A file that has gone since the choice, or whose opening
  // throws, becomes an empty result and so a 404.
  auto open = [path = std::move(*chosen)]() -> std::optional<web::File> {
    try {
      auto opened = web::File::open(path);
      if (opened) return std::move(*opened);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  auto file = co_await rt::spawn_blocking(runtime->blocking(), std::move(open));
  if (!file) co_return web::error(web::status::NotFound);
  co_return web::Response::file(std::move(*file));
}

}  // namespace

web::Route route(const config::ConfigStore& store, Builder build) {
  // One DeployDirectory is made per route and shared by its requests, so a fallback directory is
  // kept between them. serve is a coroutine that takes these captures by reference, so the handler
  // must outlive the requests it starts.
  return web::Route{.name = "route", .method = web::Method::Get, .uri = "/config/deploy.jdb",
                    .handler = [&store, directory = std::make_shared<DeployDirectory>(),
                                build = std::move(build)](web::Request& req) { return serve(req, store, directory, build); }};
}

web::Route route() { return route(config::config(), create_deploy_db); }

web::Task<JResult<fs::path>> obtain_deploy_jdb(rt::BlockingPool& pool, std::shared_ptr<DeployDirectory> directory,
                                               std::string organisation, std::optional<fs::path> configured,
                                               std::string file_name, Builder build) {
  // Waiting is a suspension, so requests queued behind a long build take up no blocking thread.
  auto held = std::make_shared<rt::AsyncMutex::Guard>(co_await DEPLOY_LOCK().lock());
  // Captured by value throughout: the job may still run when the awaiting coroutine and its
  // arguments are gone.
  auto job = [held = std::move(held), directory = std::move(directory), organisation = std::move(organisation),
              configured = std::move(configured), file_name = std::move(file_name),
              build = std::move(build)]() -> JResult<fs::path> {
    // Unlocks as soon as choose returns or throws, without depending on when the pool destroys the
    // job and its captures.
    struct Release {
      rt::AsyncMutex::Guard& guard;
      ~Release() { guard.unlock(); }
    } release{*held};
    return choose(organisation, configured, *directory, file_name, build);
  };
  // An exception that comes out of the wait is turned into the same error type, so serve has a
  // single kind of failure to handle.
  try {
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    co_return make_unexpected(create_failed(e.what()));
  }
}

}  // namespace tovek::http::deploy_jdb
