# Compiles a file holding only `#include "HEADER"` with the include path of one layer and checks
# that the header is found (EXPECT=visible) or that the compiler cannot find it (EXPECT=hidden).
# Run with -P; CXX is the compiler, INCLUDES the layer's include directories separated by '|',
# OUT a directory for the probe file.

include(${CMAKE_CURRENT_LIST_DIR}/../support/compile_probe.cmake)
string(MAKE_C_IDENTIFIER "${HEADER}" id)
compile_probe("${id}" "#include \"${HEADER}\"\n")
set(rc "${probe_rc}")
set(err "${probe_err}")

if(EXPECT STREQUAL "visible")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile with this include path:\n${err}")
  endif()
elseif(EXPECT STREQUAL "hidden")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} was found, so a lower layer could include it")
  endif()
  string(REPLACE "." "\\." pattern "${HEADER}")
  if(NOT err MATCHES "${pattern}[': ]+(No such file|file not found)")
    message(FATAL_ERROR "the compile failed, but not for want of ${HEADER}:\n${err}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be visible or hidden")
endif()
