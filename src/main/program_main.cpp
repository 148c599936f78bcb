// The process entry. The platform takes the arguments from the operating system itself.
#include <openssl/crypto.h>

#include <cstddef>

#include "main/main.hpp"

#ifdef TOVEK_OPENSSL_ON_LIBC_HEAP
#include <dlfcn.h>
#include <gnu/libc-version.h>

// The C library's own allocator, under the malloc that jemalloc takes over.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {

using tovek::main::OpensslHeap;

// Whether `function` is the C library's own: the shared object that holds it is the one that
// holds gnu_get_libc_version, which nothing else defines. The configure step checks this of the
// program as it links (src/CMakeLists.txt); here it is checked of the process as it runs, where a
// preloaded allocator can define the __libc_ names as well and take them over.
bool in_c_library(const void* function) {
  Dl_info holder{}, libc{};
  return dladdr(function, &holder) != 0 &&
         dladdr(reinterpret_cast<const void*>(&gnu_get_libc_version), &libc) != 0 &&
         holder.dli_fbase == libc.dli_fbase;
}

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
// come before OpenSSL's first allocation: were anything earlier, the call is refused and OpenSSL
// stays on malloc, which is as sound. Either way of missing the split only costs memory, so the
// task runs on and says so once its log is up.
OpensslHeap openssl_on_libc_heap() {
  if (!in_c_library(reinterpret_cast<const void*>(&__libc_malloc)) ||
      !in_c_library(reinterpret_cast<const void*>(&__libc_realloc)) ||
      !in_c_library(reinterpret_cast<const void*>(&__libc_free)))
    return OpensslHeap::NotCLibrary;
  const int set =
      CRYPTO_set_mem_functions([](std::size_t n, const char*, int) { return __libc_malloc(n); },
                               [](void* p, std::size_t n, const char*, int) { return __libc_realloc(p, n); },
                               [](void* p, const char*, int) { __libc_free(p); });
  return set ? OpensslHeap::CLibrary : OpensslHeap::Refused;
}

}  // namespace
#endif

int main() {
#ifdef TOVEK_OPENSSL_ON_LIBC_HEAP
  tovek::main::main(openssl_on_libc_heap());
#else
  tovek::main::main(tovek::main::OpensslHeap::Malloc);
#endif
  return 0;
}
