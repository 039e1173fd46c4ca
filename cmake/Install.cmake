# Installation of the library, its headers, the tool and its man page and the
# examples' sources; the exported CMake package quavtrac::quavtrac, the
# pkg-config file, and the Debian package (cpack -G DEB).
include(CMakePackageConfigHelpers)

set(QTR_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quavtrac CACHE STRING
    "Where the CMake package files of quavtrac are installed, relative to the prefix")
set(QTR_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where quavtrac.pc is installed, relative to the prefix")

# libquavtrac.so.1.0.0, the soname link libquavtrac.so.1 and the link
# libquavtrac.so.
install(TARGETS quavtrac EXPORT quavtracTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_qtr_headers ${PROJECT_SOURCE_DIR}/include/quavtrac.h)
if(EXISTS ${PROJECT_SOURCE_DIR}/include/pelkmemdebug.h)
  list(APPEND _qtr_headers ${PROJECT_SOURCE_DIR}/include/pelkmemdebug.h)
endif()
install(FILES ${_qtr_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET quavtrac_tool)
  install(TARGETS quavtrac_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/quavtrac/man/quavtrac.1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/quavtrac/man/quavtrac.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The examples' sources, with the CMakeLists.txt that builds them against the
# installed package.
set(_qtr_examples CMakeLists.txt demo.c trace.cpp heap.c)
list(TRANSFORM _qtr_examples PREPEND ${PROJECT_SOURCE_DIR}/examples/)
install(FILES ${_qtr_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# find_package(quavtrac): quavtracConfig.cmake, its version file and the
# targets file that defines quavtrac::quavtrac.
install(EXPORT quavtracTargets
  NAMESPACE quavtrac::
  FILE quavtracTargets.cmake
  DESTINATION ${QTR_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quavtracConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quavtracConfig.cmake
  INSTALL_DESTINATION ${QTR_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quavtracConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quavtracConfig.cmake
  ${PROJECT_BINARY_DIR}/quavtracConfigVersion.cmake
  DESTINATION ${QTR_CMAKE_INSTALL_DIR})

# pkg-config: the prefix is found from the file's own place, so the same file
# is right under any --prefix given at install time.
if(IS_ABSOLUTE "${QTR_PKGCONFIG_INSTALL_DIR}")
  set(QTR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _qtr_up "/prefix/${QTR_PKGCONFIG_INSTALL_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" _qtr_up "${_qtr_up}")
  set(QTR_PC_PREFIX "\${pcfiledir}/${_qtr_up}")
endif()
foreach(_qtr_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_qtr_dir}}")
    set(QTR_PC_${_qtr_dir} "${CMAKE_INSTALL_${_qtr_dir}}")
  else()
    set(QTR_PC_${_qtr_dir} "\${prefix}/${CMAKE_INSTALL_${_qtr_dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quavtrac.pc.in ${PROJECT_BINARY_DIR}/quavtrac.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quavtrac.pc DESTINATION ${QTR_PKGCONFIG_INSTALL_DIR})

# Debian package: cpack -G DEB in the build directory.
set(QTR_PACKAGE_MAINTAINER "libquavtrac maintainers <maintainers@quavtrac.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libquavtrac)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${QTR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Installed programs and libraries carry no debugging information; the build
# tree keeps it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QTR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "libquavtrac records short, time-stamped trace messages of native processes in\n"
  "a private ring per process and in a System V shared-memory region that all\n"
  "processes of the host share, and reads them back. The package holds the\n"
  "shared library, its C headers, the CMake and pkg-config files, and the\n"
  "quavtrac command-line tool when it was built.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Dependencies from the ELF files themselves (dpkg-shlibdeps); the shlibs file
# lets packages built against this one depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
include(CPack)
