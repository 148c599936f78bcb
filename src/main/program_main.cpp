// The process entry. The platform takes the arguments from the operating system itself.
#include <openssl/crypto.h>

#include <cstddef>

#include "main/main.hpp"

#ifdef TOVEK_OPENSSL_ON_LIBC_HEAP
// The C library's own allocator, under the malloc that jemalloc takes over.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {

// OpenSSL's memory comes from the C library's heap, the program's own from jemalloc. A TLS
// connection keeps a few dozen of OpenSSL's objects for as long as it is open, most of its
// memory in a few large ones (the SSL object itself, 7.4 KiB, and its ciphers and session near
// 1 KiB each), which jemalloc's size classes round up by as much as a quarter, and the C library's
// heap by 16 bytes at most.
//
// Two allocators are sound because no block crosses between them: OpenSSL gives back through
// CRYPTO_free only what it took through CRYPTO_malloc; the program releases OpenSSL's objects only
// with their own free functions and hands OpenSSL no memory of its own to keep; the libraries
// here that use OpenSSL (curl, cjose, xmlsec) release what it returns with OPENSSL_free. This must
// come before OpenSSL's first allocation: were anything earlier, the call would be refused and
// OpenSSL would stay on malloc, which is as sound.
void openssl_on_libc_heap() {
  CRYPTO_set_mem_functions([](std::size_t n, const char*, int) { return __libc_malloc(n); },
                           [](void* p, std::size_t n, const char*, int) { return __libc_realloc(p, n); },
                           [](void* p, const char*, int) { __libc_free(p); });
}

}  // namespace
#endif

int main() {
#ifdef TOVEK_OPENSSL_ON_LIBC_HEAP
  openssl_on_libc_heap();
#endif
  tovek::main::main();
  return 0;
}
