# Compiles a probe that hands a list of header fields a literal name and value, with the web
# layer's include path, and checks that it compiles (EXPECT=compiles) or that the compiler refuses
# it for the reason the check names, literal_is_no_field_name or literal_is_no_field_value
# (EXPECT=<that name>). Run with -P; CXX is the compiler, INCLUDES the include directories
# separated by '|', NAME and VALUE the literals' contents as C++ source, OUT a directory.

include(${CMAKE_CURRENT_LIST_DIR}/../support/compile_probe.cmake)
string(MD5 id "${NAME}|${VALUE}")
compile_probe("literal_${id}"
              "#include \"web/headers.hpp\"\nbool probe(tovek::web::Headers& h) { return h.set(\"${NAME}\", \"${VALUE}\"); }\n")
set(rc "${probe_rc}")
set(err "${probe_err}")
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the field \"${NAME}: ${VALUE}\" should compile:\n${err}")
  endif()
else()
  if(rc EQUAL 0)
    message(FATAL_ERROR "the field \"${NAME}: ${VALUE}\" compiled, yet no head can carry it")
  endif()
  if(NOT err MATCHES "${EXPECT}")
    message(FATAL_ERROR "the compile failed, but not by ${EXPECT}:\n${err}")
  endif()
endif()
