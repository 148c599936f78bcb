/*
 * Supplies the default start-up step: a coroutine that succeeds at once.
 */
#include "web/hook.hpp"

namespace tovek::web {

Task<Expected<void, std::string>> Hook::on_startup(App&) { co_return Expected<void, std::string>{}; }

}  // namespace tovek::web
