#pragma once
// Per-thread initialisation counts: jurix_thread_init and jurix_thread_term pair up per thread.

#include <cstdint>

namespace jurix::threads {

// Threads whose count is above 0 (the main thread from JurixInit included).
uint32_t open_count();
// JurixInit initialises the calling thread; jurix_term undoes that on the thread that called
// JurixInit, so the main thread is never reported as left open.
void init_current();
bool term_current();  // false when the thread was not initialised
int current_depth();

}  // namespace jurix::threads
