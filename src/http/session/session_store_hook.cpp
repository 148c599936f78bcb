/*
 * Registers the three shared pointers as managed state, the settings cast to a non-const
 * SessionConfig, and reports success unconditionally.
 */
#include "http/session/session_store_hook.hpp"

#include "web/app.hpp"

namespace tovek::http::session {

web::Task<Expected<void, std::string>> SessionStoreHook::on_startup(web::App& app) {
  app.manage(std::const_pointer_cast<SessionConfig>(settings_));
  app.manage(store_);
  app.manage(oidc_sessions_);
  co_return Expected<void, std::string>{};
}

}  // namespace tovek::http::session
