# The files under src/http/static/ become a table of byte strings in a generated .cpp, so the
# program carries its login-page script and style sheet inside itself.
#
# Included from src/CMakeLists.txt after tovek_http is defined, it adds the generation step. Run
# with -P (STATIC_DIR and OUTPUT set), it writes the .cpp: one entry per file, sorted by name, each
# byte written as a hex escape so that no content can end the literal early.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB names RELATIVE "${STATIC_DIR}" "${STATIC_DIR}/*")
  list(SORT names)
  set(body "")
  set(entries "")
  set(i 0)
  foreach(name IN LISTS names)
    if(IS_DIRECTORY "${STATIC_DIR}/${name}")
      continue()
    endif()
    file(READ "${STATIC_DIR}/${name}" hex HEX)
    file(SIZE "${STATIC_DIR}/${name}" size)
    # 32 bytes a line, then every byte pair as \xHH.
    string(REGEX REPLACE "(................................................................)" "\\1\"\n    \"" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
    string(APPEND body "constexpr char kData${i}[] =\n    \"${hex}\";\n")
    string(APPEND entries "    {\"${name}\", std::string_view(kData${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(text "// Generated from src/http/static/ by src/http/static_files.cmake. Do not edit.
#include <algorithm>
#include <array>
#include <string_view>

#include \"http/static_files.hpp\"

namespace tovek::http::static_files {
namespace {

${body}
constexpr std::array<EmbeddedFile, ${i}> kFiles{{
${entries}}};
static_assert(std::is_sorted(kFiles.begin(), kFiles.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; }),
              \"the embedded files must be sorted by name\");

}  // namespace

std::span<const EmbeddedFile> files() { return kFiles; }

}  // namespace tovek::http::static_files
")
  file(WRITE "${OUTPUT}" "${text}")
  return()
endif()

set(TOVEK_STATIC_DIR "${CMAKE_CURRENT_LIST_DIR}/static")
set(TOVEK_STATIC_CPP "${CMAKE_CURRENT_BINARY_DIR}/generated/static_files_data.cpp")
file(GLOB TOVEK_STATIC_INPUTS CONFIGURE_DEPENDS "${TOVEK_STATIC_DIR}/*")
add_custom_command(
  OUTPUT "${TOVEK_STATIC_CPP}"
  COMMAND "${CMAKE_COMMAND}" -DSTATIC_DIR=${TOVEK_STATIC_DIR} -DOUTPUT=${TOVEK_STATIC_CPP}
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${TOVEK_STATIC_INPUTS} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding src/http/static"
  VERBATIM)
target_sources(tovek_http PRIVATE "${TOVEK_STATIC_CPP}")
