# compile_probe(NAME SOURCE): writes SOURCE to OUT/NAME.cpp and compiles it (syntax only) with CXX
# and the include directories INCLUDES ('|'-separated), as the checks that run with -P pass them;
# sets probe_rc and probe_err in the caller.

function(compile_probe name source)
  string(REPLACE "|" ";" dirs "${INCLUDES}")
  set(flags "")
  foreach(dir IN LISTS dirs)
    list(APPEND flags "-I${dir}")
  endforeach()
  file(MAKE_DIRECTORY "${OUT}")
  set(probe "${OUT}/${name}.cpp")
  file(WRITE "${probe}" "${source}")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only ${flags} "${probe}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(probe_rc "${rc}" PARENT_SCOPE)
  set(probe_err "${err}" PARENT_SCOPE)
endfunction()
