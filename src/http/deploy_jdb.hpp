#pragma once
// The deploy database route: GET "/config/deploy.jdb" under "/tovek/" for a logged-in user. An
// administrator's ready-made "deploy.jdb" in the "config" directory of tovekFiles answers every
// user while it exists; otherwise each organisation has its own file in the run's private deploy
// directory (DeployDirectory), built on its first request and kept until the task stops.
//
// Includes Asio (through the awaitable type): only for the .cpp files of the web layer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/deploy_builder.hpp"
#include "http/deploy_paths.hpp"
#include "japi/japi.hpp"
#include "web/route.hpp"
#include "web/task.hpp"

namespace tovek::rt {
class BlockingPool;
}

namespace tovek::http::deploy_jdb {

// What builds an organisation's database at a path (create_deploy_db; tests put their own).
using Builder = std::function<japi::JResult<void>(std::string_view organisation, std::string_view path)>;

// The file to send: the configured one when it exists, else the organisation's, built first when
// it is absent. One choice at a time in the whole process: DEPLOY_LOCK is taken here and handed to
// the blocking job that tests, builds and renames, and that job lets it go when it is done, so a
// build whose request has gone still keeps everyone else away from its file. The database is
// built as `file_name` in `directory` (private to this user) under a temporary name, and renamed
// only when complete.
web::Task<japi::JResult<std::filesystem::path>> obtain_deploy_jdb(rt::BlockingPool& pool,
                                                                  std::shared_ptr<DeployDirectory> directory,
                                                                  std::string organisation,
                                                                  std::optional<std::filesystem::path> configured,
                                                                  std::string file_name,
                                                                  Builder build = create_deploy_db);

// GET "/config/deploy.jdb" (mounted at "/tovek/") for a logged-in user: the file obtain_deploy_jdb
// chooses for the user's organisation, 404 when there is none. `store` (tovekFiles) must outlive
// the route; the overload without arguments reads the process-wide configuration and builds with
// create_deploy_db. The route keeps the DeployDirectory of the fixed name as it is when the route
// is made.
web::Route route(const config::ConfigStore& store, Builder build);
web::Route route();

}  // namespace tovek::http::deploy_jdb
