// Preloaded into the task: OpenSSL allocates before the task's entry runs, as a library's
// constructor might, so the task can no longer choose OpenSSL's allocator.
#include <openssl/crypto.h>

__attribute__((constructor)) static void allocate_first(void) { OPENSSL_free(OPENSSL_malloc(1)); }
