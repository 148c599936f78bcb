#pragma once
// The text of the two page templates, compiled into the program.

#include <span>
#include <string_view>

namespace tovek::http::templates {

struct PageTemplate {
  std::string_view name;
  std::string_view text;
};

// "login.html", then "error.html".
std::span<const PageTemplate> page_templates();

}  // namespace tovek::http::templates
