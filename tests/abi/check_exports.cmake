# cmake -DNM=<nm> -DLIBRARY=<libquavtrac.so> -DEXPECTED=<exported_symbols.txt> -P check_exports.cmake
#
# Fails unless the defined dynamic symbols of LIBRARY are exactly the names in
# EXPECTED (one a line).  Version suffixes (name@@QUAVTRAC_1.0) are dropped and
# the version node itself (QUAVTRAC_1.0) is not a symbol of the interface.
foreach(var NM LIBRARY EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${nm_err}")
endif()

set(actual "")
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@[@]<version>]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^QUAVTRAC_[0-9.]+$")
      list(APPEND actual "${name}")
    endif()
  endif()
endforeach()

file(STRINGS ${EXPECTED} expected REGEX "^[A-Za-z_]")
list(SORT actual)
list(REMOVE_DUPLICATES actual)
list(SORT expected)

set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
if(extra OR missing)
  list(JOIN extra " " extra_text)
  list(JOIN missing " " missing_text)
  message(FATAL_ERROR "check_exports: the exported symbols of ${LIBRARY} differ from ${EXPECTED}\n"
    "  exported but not listed: ${extra_text}\n"
    "  listed but not exported: ${missing_text}")
endif()
list(LENGTH actual n)
message(STATUS "check_exports: ${n} symbols, as listed")
