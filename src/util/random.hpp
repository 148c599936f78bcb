#pragma once
// Bytes from the system's cryptographic random source (through OpenSSL). Its failure means the
// machine cannot make secrets at all, so it ends the process rather than hand out weak values.
#include <cstddef>
#include <string>

namespace tovek {

void random_bytes(void* out, std::size_t n);
std::string random_bytes(std::size_t n);

}  // namespace tovek
