#pragma once
// GET "/userConfig.json" under "/tovek/", three routes sharing the path by rank:
//   uconf                (1) a logged-in user's configuration as JSON;
//   uconf_unauth_mobile  (2) the mobile client without a session: 302 to the login page;
//   uconf_unauth         (3) any other client without a session: 401 with headers that name the
//                            login methods and this server.

#include <optional>
#include <string>

#include "web/outcome.hpp"
#include "web/route.hpp"

namespace tovek::web {
class Request;
}

namespace tovek::http {

// The answer of uconf: {"userCN":...,"homeServerCN":...[,"deployJDB":...]}, compact, in this order.
struct UserConfig {
  std::string user_cn;
  std::string home_server_cn;
  std::optional<std::string> deploy_jdb;

  std::string to_json() const;
};

// Success for a request with the plain cookie "X-TOVEK-CLIENT" holding exactly "mobile"; forward
// 200 otherwise.
struct MobileClient {
  static web::Outcome<MobileClient> from_request(web::Request& req);
};

web::Route uconf();
web::Route uconf_unauth_mobile();
web::Route uconf_unauth();

}  // namespace tovek::http
