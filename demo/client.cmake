# Puts the sample web client into the directory the task serves by default: run with -P and
# SOURCE_DIR (demo/client), OUTPUT_DIR (tovek-files next to the program) and GZIP set.
#
# The script and the style sheet get a content-hashed name (main-<hex>.js), which the file server
# lets browsers keep for a year; index.html is rewritten to name them. tovek-web-version.txt, which
# the task reads at start, is made from version.json so that the version is written in one place.
# Every text file that compresses gets a ".gz" twin made with "gzip -9 -n", which stores neither
# name nor time, so the same sources give the same bytes.

cmake_minimum_required(VERSION 3.25)

set(hashed_assets main.js style.css relay.js)

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
# Hashed names of an earlier build would otherwise stay behind and be served.
foreach(asset IN LISTS hashed_assets)
  string(REGEX MATCH "^(.*)(\\.[^.]*)$" _ "${asset}")
  file(GLOB stale "${OUTPUT_DIR}/${CMAKE_MATCH_1}-*${CMAKE_MATCH_2}" "${OUTPUT_DIR}/${CMAKE_MATCH_1}-*${CMAKE_MATCH_2}.gz")
  if(stale)
    file(REMOVE ${stale})
  endif()
endforeach()

file(READ "${SOURCE_DIR}/index.html" index)
# Files in folders (icons/) keep their relative names.
file(GLOB_RECURSE names RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(written "")
foreach(name IN LISTS names)
  if(name STREQUAL "index.html")
    continue()
  endif()
  set(target "${name}")
  if(name IN_LIST hashed_assets)
    file(SHA256 "${SOURCE_DIR}/${name}" sum)
    string(SUBSTRING "${sum}" 0 12 sum)
    string(REGEX MATCH "^(.*)(\\.[^.]*)$" _ "${name}")
    set(target "${CMAKE_MATCH_1}-${sum}${CMAKE_MATCH_2}")
    string(REPLACE "\"${name}\"" "\"${target}\"" index "${index}")
  endif()
  get_filename_component(folder "${OUTPUT_DIR}/${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${SOURCE_DIR}/${name}" "${OUTPUT_DIR}/${target}")
  list(APPEND written "${target}")
endforeach()
file(WRITE "${OUTPUT_DIR}/index.html" "${index}")
list(APPEND written index.html)

file(READ "${SOURCE_DIR}/version.json" version_json)
string(JSON version GET "${version_json}" version)
file(WRITE "${OUTPUT_DIR}/tovek-web-version.txt" "${version}")
list(APPEND written tovek-web-version.txt)

foreach(name IN LISTS written)
  if(name MATCHES "\\.(html|js|css|json|svg|txt)$")
    execute_process(COMMAND "${GZIP}" -9 -n -c "${name}" WORKING_DIRECTORY "${OUTPUT_DIR}"
                    OUTPUT_FILE "${OUTPUT_DIR}/${name}.gz" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip of ${name} failed: ${status}")
    endif()
    # A twin no smaller than its file would only cost the browser bytes.
    file(SIZE "${OUTPUT_DIR}/${name}" plain_size)
    file(SIZE "${OUTPUT_DIR}/${name}.gz" gz_size)
    if(NOT gz_size LESS plain_size)
      file(REMOVE "${OUTPUT_DIR}/${name}.gz")
    endif()
  endif()
endforeach()
