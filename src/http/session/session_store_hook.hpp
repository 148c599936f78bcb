#pragma once
// The "Session Store" hook: places the session settings, the session store and the OIDC-session
// map in an application's shared state when it starts, where every guard and route finds them.

#include <memory>

#include "http/session/session_config.hpp"
#include "http/session/session_store.hpp"
#include "web/hook.hpp"

namespace tovek::http::session {

class SessionStoreHook : public web::Hook {
 public:
  SessionStoreHook(std::shared_ptr<const SessionConfig> settings, std::shared_ptr<StoreType> store,
                   std::shared_ptr<OidcSessionToAuthSessionUuidsType> oidc_sessions)
      : settings_(std::move(settings)), store_(std::move(store)), oidc_sessions_(std::move(oidc_sessions)) {}

  std::string name() const override { return "Session Store"; }
  unsigned kinds() const override { return web::kStartup | web::kSingleton; }
  web::Task<Expected<void, std::string>> on_startup(web::App& app) override;

  const std::shared_ptr<const SessionConfig>& settings() const { return settings_; }
  const std::shared_ptr<StoreType>& store() const { return store_; }
  const std::shared_ptr<OidcSessionToAuthSessionUuidsType>& oidc_sessions() const { return oidc_sessions_; }

 private:
  std::shared_ptr<const SessionConfig> settings_;
  std::shared_ptr<StoreType> store_;
  std::shared_ptr<OidcSessionToAuthSessionUuidsType> oidc_sessions_;
};

}  // namespace tovek::http::session
