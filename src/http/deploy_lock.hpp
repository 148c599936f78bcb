#pragma once
// DEPLOY_LOCK: held while one request looks for, and if need be builds, a deploy database, so
// that two requests never build the same file at once. It guards no data. Includes Asio (through
// the lock): only for the .cpp files of the deploy route.

#include "rt/async_mutex.hpp"

namespace tovek::http {

// Created on first use, once, also when several threads get there together.
rt::AsyncMutex& DEPLOY_LOCK();

}  // namespace tovek::http
