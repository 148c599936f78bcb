#pragma once
// The server body: builds and launches the listeners and returns when they have stopped.

#include <cstdint>

#include "main/session_objects.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::main {

// Blocks the calling thread on the server body until it ends, and answers its result.
Expected<void, Error> run_server_runtime(rt::Runtime& runtime, const SessionObjects& sessions);

}  // namespace tovek::main
