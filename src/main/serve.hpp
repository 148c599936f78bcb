#pragma once
// The server body: builds the listeners' web applications, launches them and waits for them.

#include <cstdint>

#include "main/session_objects.hpp"
#include "rt/runtime.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::main {

// Blocks the calling thread (the main thread) until both listeners have ended. When one launch
// task fails, its error is logged at once and the other listener is stopped; the error is answered
// once that one has ended too, so that nothing either made outlives the call.
Expected<void, Error> serve(rt::Runtime& runtime, const SessionObjects& sessions, uint16_t http_port,
                            uint16_t https_port);

// Reads the ports and runs serve.
Expected<void, Error> run_server_runtime(rt::Runtime& runtime, const SessionObjects& sessions);

}  // namespace tovek::main
