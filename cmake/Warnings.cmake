# qtr_set_warnings(target): the project's warning set; errors with QTR_WERROR.
#
# QTR_WERROR is on in every preset and in CI, where the compiler is the one
# the project is tested with; it is off by default so that a build from source
# with another compiler or optimisation level is not stopped by a new warning.
option(QTR_WERROR "Treat compiler warnings as errors" OFF)

function(qtr_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-align -Wundef -Wformat=2 -Wvla
    $<$<BOOL:${QTR_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op>)
endfunction()
