# Compiles a probe that hands a list of header fields a literal name and value, with the web
# layer's include path, and checks that it compiles (EXPECT=compiles) or that the compiler refuses
# it for the reason the check names, literal_is_no_field_name or literal_is_no_field_value
# (EXPECT=<that name>). Run with -P; CXX is the compiler, INCLUDES the include directories
# separated by '|', NAME and VALUE the literals' contents as C++ source, OUT a directory.

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags "")
foreach(dir IN LISTS dirs)
  list(APPEND flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY "${OUT}")
string(MD5 id "${NAME}|${VALUE}")
set(probe "${OUT}/literal_${id}.cpp")
file(WRITE "${probe}" "#include \"web/headers.hpp\"\nbool probe(tovek::web::Headers& h) { return h.set(\"${NAME}\", \"${VALUE}\"); }\n")
execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only ${flags} "${probe}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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
