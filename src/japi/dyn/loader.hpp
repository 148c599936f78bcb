#pragma once
// Entry points looked up by name at run time, in libraries this process has already loaded. A
// name is never searched for on the library path: the lookup only finds what the dynamic linker
// loaded at start, so no other file can slip in under a library's name.

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace tovek::japi::dynamic::loader {

struct Library {
  std::string name;
  void* handle = nullptr;  // never closed: a library stays loaded for the life of the process
};

// The library named `name` ("jurixlib" for libjurixlib.so).
Expected<std::shared_ptr<const Library>, Error> load_library(std::string_view name);
// The address of `symbol` exported by the library `library`.
Expected<void*, Error> get_symbol(std::string_view library, std::string_view symbol);

}  // namespace tovek::japi::dynamic::loader
