# qtr_check_listed(DIR <dir> PATTERNS <glob>... FILES <file>...)
#
# The build lists its sources by name, so that each target shows what it is
# made of.  A file added to a folder and not to its list would be left out of
# the build without a word (a test that never runs); this check stops the
# configure instead.  FILES are names relative to DIR.  The glob runs again
# before every build (CONFIGURE_DEPENDS), so a new file is caught at once.
function(qtr_check_listed)
  cmake_parse_arguments(L "" "DIR" "PATTERNS;FILES" ${ARGN})
  set(_unlisted)
  foreach(_pattern IN LISTS L_PATTERNS)
    file(GLOB _found CONFIGURE_DEPENDS RELATIVE ${L_DIR} ${L_DIR}/${_pattern})
    foreach(_file IN LISTS _found)
      if(NOT _file IN_LIST L_FILES)
        list(APPEND _unlisted ${_file})
      endif()
    endforeach()
  endforeach()
  if(_unlisted)
    file(RELATIVE_PATH _where ${PROJECT_SOURCE_DIR} ${L_DIR})
    list(TRANSFORM _unlisted PREPEND "${_where}/")
    list(JOIN _unlisted "\n  " _names)
    message(FATAL_ERROR "Not in the build (add to the list in ${CMAKE_CURRENT_LIST_FILE}):\n  "
                        "${_names}")
  endif()
endfunction()
