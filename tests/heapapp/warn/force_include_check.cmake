# The drop-in header force-included into a file that makes no heap call, as
# a build system's compiler checks compile it with the program's flags.
#   cmake -DCC=<compiler> -DSOURCE=<file> -DINCLUDE=<dir> -DLANG=<c|c++> -DNAME=<work name>
#         -P force_include_check.cmake
# With the stand-ins' directory on the include path, the file compiles, links
# without the library, and its object refers to nothing of the library.
# Without it, the compile stops with an #error that names the flag to add.
set(dropin -DPELKMEMDEBUG -I${INCLUDE} -include pelkmemdebug.h)
if(LANG STREQUAL "c")
  set(standards -std=c89 -std=c99 -std=c17)
else()
  set(standards -std=c++17 -std=c++20)
endif()
set(work ${CMAKE_CURRENT_BINARY_DIR}/force_include_${NAME})
file(MAKE_DIRECTORY ${work})
foreach(std IN LISTS standards)
  foreach(opt -O0 -O2)
    execute_process(COMMAND ${CC} -x ${LANG} ${std} ${opt} -pedantic -Wall -Wextra -Werror
        ${dropin} -I${INCLUDE}/pelkmemdebug -c ${SOURCE} -o ${work}/probe.o
      RESULT_VARIABLE status ERROR_VARIABLE diagnostics)
    if(NOT status EQUAL 0 OR NOT diagnostics STREQUAL "")
      message(FATAL_ERROR "${std} ${opt}: the file does not compile clean:\n${diagnostics}")
    endif()
    execute_process(COMMAND nm -u ${work}/probe.o OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR undefined MATCHES "pelkmemdebug|xtr_|quavtrac")
      message(FATAL_ERROR "${std} ${opt}: the object refers to the library:\n${undefined}")
    endif()
    execute_process(COMMAND ${CC} ${work}/probe.o -o ${work}/probe
      RESULT_VARIABLE status ERROR_VARIABLE diagnostics)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${std} ${opt}: the program does not link without -lquavtrac:\n${diagnostics}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${CC} -x ${LANG} ${dropin} -c ${SOURCE} -o ${work}/probe.o
  RESULT_VARIABLE status ERROR_VARIABLE diagnostics)
if(status EQUAL 0 OR NOT diagnostics MATCHES "error: [^\n]*add -I<includedir>/pelkmemdebug")
  message(FATAL_ERROR "without the stand-ins' directory the compile must stop with an #error "
    "naming it (status ${status}):\n${diagnostics}")
endif()
