# Installation of the library, its headers, the tool and its man page and the
# examples' sources; the exported CMake package quavtrac::quavtrac, the
# pkg-config file, and the three Debian packages (cpack -G DEB).
include(CMakePackageConfigHelpers)

set(QTR_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quavtrac CACHE STRING
    "Where the CMake package files of quavtrac are installed, relative to the prefix")
set(QTR_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where quavtrac.pc is installed, relative to the prefix")

# Every file belongs to one of three components, which are the three Debian
# packages: "library" (libquavtrac1: the shared object), "development"
# (libquavtrac-dev: headers, the link libquavtrac.so, the CMake and
# pkg-config files, the examples' sources) and "tools" (quavtrac-tools: the
# tool and its files: everything tools/ installs, see the top-level
# CMakeLists.txt).
set(QTR_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_DOCDIR}/examples CACHE STRING
    "Where the examples' sources are installed, relative to the prefix")

# libquavtrac.so.1.0.0 and the soname link libquavtrac.so.1; the link
# libquavtrac.so is for linking, so it goes with the headers.
install(TARGETS quavtrac EXPORT quavtracTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_qtr_headers ${PROJECT_SOURCE_DIR}/include/quavtrac.h ${PROJECT_SOURCE_DIR}/include/pelkmemdebug.h)
install(FILES ${_qtr_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET quavtrac_tool)
  install(TARGETS quavtrac_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The man page is installed compressed (gzip -9n: no name or time stamp, so
  # the same source gives the same bytes).
  set(_qtr_man ${PROJECT_SOURCE_DIR}/tools/quavtrac/man/quavtrac.1)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/quavtrac.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n < '${_qtr_man}' > '${PROJECT_BINARY_DIR}/man/quavtrac.1.gz'"
    DEPENDS ${_qtr_man} VERBATIM)
  add_custom_target(quavtrac_man ALL DEPENDS ${PROJECT_BINARY_DIR}/man/quavtrac.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/quavtrac.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  # The user's guides beside those of tools/quavtrac/systemd (shipping,
  # security): the tool, heap tracing, post mortem.
  set(_qtr_guides tool.md heap-tracing.md post-mortem.md)
  list(TRANSFORM _qtr_guides PREPEND ${PROJECT_SOURCE_DIR}/docs/)
  install(FILES ${_qtr_guides} DESTINATION ${QTR_TOOLS_DOC_DIR} COMPONENT tools)
endif()
# The drop-in header's guide also comes with the header.
set(QTR_DEV_DOC_DIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING
    "Where the development files' guide is installed, relative to the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/docs/heap-tracing.md
  DESTINATION ${QTR_DEV_DOC_DIR} COMPONENT development)

# The examples' sources, with the CMakeLists.txt that builds them against the
# installed package.
set(_qtr_examples CMakeLists.txt demo.c trace.cpp heap.c)
list(TRANSFORM _qtr_examples PREPEND ${PROJECT_SOURCE_DIR}/examples/)
install(FILES ${_qtr_examples} DESTINATION ${QTR_EXAMPLES_INSTALL_DIR} COMPONENT development)

# find_package(quavtrac): quavtracConfig.cmake, its version file and the
# targets file that defines quavtrac::quavtrac.
install(EXPORT quavtracTargets
  NAMESPACE quavtrac::
  FILE quavtracTargets.cmake
  DESTINATION ${QTR_CMAKE_INSTALL_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quavtracConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quavtracConfig.cmake
  INSTALL_DESTINATION ${QTR_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quavtracConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quavtracConfig.cmake
  ${PROJECT_BINARY_DIR}/quavtracConfigVersion.cmake
  DESTINATION ${QTR_CMAKE_INSTALL_DIR}
  COMPONENT development)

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
# pelkmemdebug.pc: the drop-in heap tracing's flags, with quavtrac's.
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelkmemdebug.pc.in ${PROJECT_BINARY_DIR}/pelkmemdebug.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quavtrac.pc ${PROJECT_BINARY_DIR}/pelkmemdebug.pc
  DESTINATION ${QTR_PKGCONFIG_INSTALL_DIR}
  COMPONENT development)

# Debian packages: cpack -G DEB in a build configured for /usr (see
# docs/packaging.md; scripts/check-deb.sh does it all).  One package per
# component; the library lands in the multiarch directory because
# GNUInstallDirs picks it for the prefix /usr.
set(QTR_PACKAGE_MAINTAINER "libquavtrac maintainers <maintainers@quavtrac.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")
set(QTR_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quavtrac)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QTR_PACKAGE_MAINTAINER}")
# CPack's own default summary: CPackDeb then takes the first line of each
# package's description as that package's synopsis instead of putting one
# summary in front of all three.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QTR_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QTR_PACKAGE_MAINTAINER}")
# Installed programs and libraries carry no debugging information; the build
# tree keeps it.
set(CPACK_STRIP_FILES ON)
# Run-time dependencies from the ELF files themselves (dpkg-shlibdeps); the
# development package depends on the library package of the same version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)

set(_qtr_deb_common
  "libquavtrac records short, time-stamped trace messages of native processes in\n"
  "a private ring per process and in a System V shared-memory region that all\n"
  "processes of the host share, and reads them back.\n")
string(REPLACE ";" "" _qtr_deb_common "${_qtr_deb_common}")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquavtrac1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "trace library for native Linux processes\n${_qtr_deb_common}This package holds the shared library.")
# The shlibs file lets packages built against this one depend on it; the
# trigger runs ldconfig once for all packages that install libraries.  The
# file names the library only: the heap-call interposer, loaded by path and
# linked by nothing, has no soname (CPack's own shlibs would warn about it).
set(_qtr_shlibs ${PROJECT_BINARY_DIR}/debian/library/shlibs)
file(WRITE ${_qtr_shlibs} "libquavtrac ${PROJECT_VERSION_MAJOR} "
  "libquavtrac1 (>= ${PROJECT_VERSION}-${QTR_PACKAGE_RELEASE})\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${_qtr_shlibs})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquavtrac-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "trace library for native Linux processes (development files)\n${_qtr_deb_common}"
  "This package holds the C headers, the CMake package quavtrac::quavtrac,\n"
  "the pkg-config file and the examples' sources.")
string(REPLACE ";" "" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quavtrac-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line consumer of the libquavtrac trace\n${_qtr_deb_common}"
  "This package holds the quavtrac tool, which shows, follows, drains,\n"
  "exports and steers the shared trace of the host.")
string(REPLACE ";" "" CPACK_DEBIAN_TOOLS_DESCRIPTION "${CPACK_DEBIAN_TOOLS_DESCRIPTION}")
# Its files under /etc (the drain's logrotate snippet) are conffiles: dpkg
# keeps a changed one on upgrade.
file(WRITE ${PROJECT_BINARY_DIR}/debian/tools/conffiles "/etc/logrotate.d/quavtrac\n")
# CPack takes a control file by its name: the package's postinst is copied
# to debian/tools/postinst.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/quavtrac-tools.postinst
  ${PROJECT_BINARY_DIR}/debian/tools/postinst COPYONLY)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/tools/conffiles
    ${PROJECT_BINARY_DIR}/debian/tools/postinst)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each package's /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz,
# and its lintian overrides (cmake/debian/PACKAGE.lintian-overrides, each
# with its reason); left out of a plain cmake --install (EXCLUDE_FROM_ALL),
# installed when CPack installs the component.
set(_qtr_changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
string(TIMESTAMP _qtr_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(_qtr_comp library development tools)
  string(TOUPPER ${_qtr_comp} _qtr_upper)
  set(_qtr_pkg ${CPACK_DEBIAN_${_qtr_upper}_PACKAGE_NAME})
  file(WRITE ${PROJECT_BINARY_DIR}/debian/${_qtr_pkg}/changelog.Debian
    "${_qtr_pkg} (${PROJECT_VERSION}-${QTR_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
    "  * Package of libquavtrac ${PROJECT_VERSION}.\n\n"
    " -- ${QTR_PACKAGE_MAINTAINER}  ${_qtr_date}\n")
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/${_qtr_pkg}/changelog.Debian)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/${_qtr_pkg}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_qtr_pkg}
    COMPONENT ${_qtr_comp} EXCLUDE_FROM_ALL)
  set(_qtr_overrides ${PROJECT_SOURCE_DIR}/cmake/debian/${_qtr_pkg}.lintian-overrides)
  install(FILES ${_qtr_overrides} RENAME ${_qtr_pkg}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${_qtr_comp} EXCLUDE_FROM_ALL)
endforeach()
include(CPack)
