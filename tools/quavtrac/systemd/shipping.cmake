# The systemd units of the shipping drains, beside the drain's own unit, and
# the guide they point to (in the tools package).
set(QTR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units of the drains are installed, relative to the prefix")
set(QTR_TOOLS_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/quavtrac-tools" CACHE STRING
    "Where the tool's guides are installed, relative to the prefix")
set(QTR_BIN_DIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(QTR_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${QTR_TOOLS_DOC_DIR}")
foreach(unit quavtrac-drain-journal.service quavtrac-drain-otlp.service quavtrac-init.service)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${unit}.in
                 ${CMAKE_CURRENT_BINARY_DIR}/systemd/${unit} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/systemd/${unit}
          DESTINATION ${QTR_SYSTEMD_UNIT_DIR} COMPONENT tools)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/shipping.md ${PROJECT_SOURCE_DIR}/docs/security.md
        DESTINATION ${QTR_TOOLS_DOC_DIR}
        COMPONENT tools)
