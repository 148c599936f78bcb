/*
 * Holds the HTML of the login and error pages as constants and lists them by file name. The
 * double-brace names are filled from the context that show_login_page and error_page build, so a
 * placeholder added or renamed here needs the same change there. The login form is tied to
 * Login::from_fields in the same way: it posts URL, USERID and return_url under exactly these
 * names, and dropping one of the inputs would turn each login into a 422. URL has the fixed value
 * "/", while return_url carries the query's value through the post.
 */
#include "http/templates/page_templates.hpp"

#include <array>

namespace tovek::http::templates {
namespace {

// The login page. The style sheet and the login script are the embedded files under "/static/";
// the ids and classes are the ones they use. The form has no password field: the web client
// authenticates to the Pelmar server itself.
constexpr std::string_view LOGIN_HTML = R"HTML(<!DOCTYPE html>
<html lang={{lang}}>
<head>
  <meta qlmr-version={{version}}>
  <meta http-equiv="expires" content="0">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <link rel="stylesheet" type="text/css" href="/static/style.css">
  <title>{{title}}</title>
  <script src="/static/login.js" defer></script>
</head>
<body>
  <div class="nav-bar">
    <img alt="Zorvik Tovek" src="/tovek/icons/TovekLogo-GothamText.svg" class="nav-bar-tovek-logo">
    <img alt="ZorvikSoftware" src="/tovek/icons/ZorvikSoftware-navbar-logo.svg" class="nav-bar-zorvik-software-logo">
  </div>
  <form class="form" method="post" name="login" action="/login" id="login-form">
    <div id="container">
      <div class="center auth-header">
        <img src="/tovek/icons/Tovek-logo-color-44px.svg" alt="Zorvik Tovek">
        <h4 class="typography-h4">{{login_header}}</h4>
      </div>
      <div class="form-hidden">
        <input type="hidden" id="url" name="URL" value="/" maxlength="256">
        <input type="hidden" id="return_url" name="return_url" value="{{return_url}}">
      </div>
      <div class="form-login">
        <div id="error-message" class="error-message">{{username_error}}</div>
        <div class="input-container">
          <label for="user-id">{{label_username}}</label>
          <input type="text" name="USERID" value="" maxlength="50" autocomplete="username" id="user-id">
        </div>
        <div id="buttonDiv" class="blue-button">
          <input type="submit" value="{{label_log_in}}">
        </div>
      </div>
    </div>
  </form>
  <div class="copyright-footer">
    <div id="copyright-footer" class="typography-body2">{{copyright_footer}}</div>
  </div>
</body>
</html>
)HTML";

// The error page. Its style sheet and icons are referenced relative to the path that failed.
constexpr std::string_view ERROR_HTML = R"HTML(<!DOCTYPE html>
<html lang={{lang}}>
<head>
  <meta http-equiv="expires" content="0">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <link rel="stylesheet" type="text/css" href="../static/style.css">
  <title>{{title}}</title>
</head>
<body>
  <div class="nav-bar">
    <img alt="Zorvik Tovek" src="../../Tovek-Web/icons/TovekLogo-GothamText.svg" class="nav-bar-tovek-logo">
    <img alt="ZorvikSoftware" src="../../Tovek-Web/icons/ZorvikSoftware-navbar-logo.svg" class="nav-bar-zorvik-software-logo">
  </div>
  <div id="container">
    <div class="center auth-header">
      <img src="../../Tovek-Web/icons/Tovek-logo-color-44px.svg" alt="Zorvik Tovek">
      <h4 class="typography-h4">Zorvik Tovek</h4>
    </div>
    <div class="error typography-body2" id="error">{{error}}<br>{{message}}</div>
  </div>
  <div class="copyright-footer">
    <div id="copyright-footer" class="typography-body2">{{copyright_footer}}</div>
  </div>
</body>
</html>
)HTML";

// The names must equal those the handlers put in their Template, "login.html" and "error.html".
// The size is written out: a third page without raising the 2 does not compile, while a size
// larger than the list would leave an entry with an empty name and text.
constexpr std::array<PageTemplate, 2> PAGES = {{{"login.html", LOGIN_HTML}, {"error.html", ERROR_HTML}}};

}  // namespace

// The span points at a constant with static storage duration, so callers may keep it, and the
// texts it leads to, for the life of the program.
std::span<const PageTemplate> page_templates() { return PAGES; }

}  // namespace tovek::http::templates
