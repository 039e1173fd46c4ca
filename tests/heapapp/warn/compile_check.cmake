# Compiles one C file and checks the compiler's verdict on it.
#   cmake -DCC=<compiler> -DSOURCE=<file.c> -DFLAGS=<flag|flag|...> -DEXPECT=<warn|clean>
#         -P compile_check.cmake
# EXPECT clean: the file compiles without a diagnostic.  EXPECT warn: the
# compile fails, and the lines -Wuse-after-free reports are exactly the lines
# of SOURCE that end in the comment "use after release".
string(REPLACE "|" ";" FLAGS "${FLAGS}")
execute_process(COMMAND ${CC} ${FLAGS} -c ${SOURCE} -o /dev/null
  RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_VARIABLE out)
get_filename_component(name ${SOURCE} NAME)
if(EXPECT STREQUAL "clean")
  if(NOT status EQUAL 0 OR NOT diagnostics STREQUAL "")
    message(FATAL_ERROR "${name} must compile clean with ${FLAGS}:\n${diagnostics}")
  endif()
  return()
endif()

file(STRINGS ${SOURCE} lines)
set(expected "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "/\\* use after release \\*/$")
    list(APPEND expected ${number})
  endif()
endforeach()
if(expected STREQUAL "")
  message(FATAL_ERROR "${name} marks no line")
endif()

set(reported "")
# Brackets would bind list elements together.
string(REPLACE "[" "(" diagnostics "${diagnostics}")
string(REPLACE "]" ")" diagnostics "${diagnostics}")
string(REGEX MATCHALL "${name}:[0-9]+:[0-9]+: [a-z]+: [^\n]*use-after-free" hits "${diagnostics}")
foreach(hit IN LISTS hits)
  string(REGEX REPLACE "^${name}:([0-9]+):.*" "\\1" at "${hit}")
  list(APPEND reported ${at})
endforeach()
list(REMOVE_DUPLICATES reported)
list(SORT reported COMPARE NATURAL)
if(status EQUAL 0 OR NOT reported STREQUAL expected)
  message(FATAL_ERROR "${name} with ${FLAGS}: -Wuse-after-free must report lines ${expected}, "
    "reported [${reported}] (status ${status}):\n${diagnostics}")
endif()
