#include "http/deploy_jdb.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "http/deploy_lock.hpp"
#include "http/deploy_paths.hpp"
#include "log/log.hpp"
#include "rt/blocking.hpp"
#include "util/private_dir.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace tovek::http::deploy_jdb {
namespace {

namespace fs = std::filesystem;
using japi::JResult;
using japi::JurixError;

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
  building += DEPLOY_BUILDING_SUFFIX;
  // Left by a build that was cut short or whose clean-up failed: never served, now in the way.
  if (::unlink(building.c_str()) != 0 && errno != ENOENT)
    return make_unexpected(create_failed(building.string() + ": " + std::strerror(errno)));
  if (auto built = build(organisation, utf8::lossy(building.string())); !built)
    return make_unexpected(std::move(built.error()).with_message(CREATE_FAILED));
  if (::rename(building.c_str(), org_path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(building.c_str());
    return make_unexpected(create_failed("cannot rename " + building.string() + ": " + why));
  }
  return org_path;
}

JResult<fs::path> choose(const std::string& organisation, const std::optional<fs::path>& configured,
                         const fs::path& org_path, const Builder& build) {
  if (configured && present(*configured)) {
    TLOG_TRACE(LOG_TARGET, "Using {}.", double_quoted(configured->string()));
    return *configured;
  }
  // Only a private directory proves that a file in it is one this task built.
  if (auto ok = check_private_directory(org_path.parent_path(), true); !ok)
    return make_unexpected(create_failed(ok.error().message()));
  if (present(org_path)) {
    TLOG_TRACE(LOG_TARGET, "Using previously created {}.", double_quoted(org_path.string()));
    return org_path;
  }
  TLOG_TRACE(LOG_TARGET, "Creating {}.", double_quoted(org_path.string()));
  return build_org_file(organisation, org_path, build);
}

}  // namespace

web::Task<JResult<fs::path>> obtain_deploy_jdb(rt::BlockingPool& pool, std::string organisation,
                                               std::optional<fs::path> configured, fs::path org_path,
                                               Builder build) {
  auto held = std::make_shared<rt::AsyncMutex::Guard>(co_await DEPLOY_LOCK().lock());
  auto job = [held = std::move(held), organisation = std::move(organisation), configured = std::move(configured),
              org_path = std::move(org_path), build = std::move(build)]() -> JResult<fs::path> {
    struct Release {
      rt::AsyncMutex::Guard& guard;
      ~Release() { guard.unlock(); }
    } release{*held};
    return choose(organisation, configured, org_path, build);
  };
  try {
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    co_return make_unexpected(create_failed(e.what()));
  }
}

}  // namespace tovek::http::deploy_jdb
