# Installs the header, the library, a CMake package (zolt::zolt), a
# pkg-config file and the manual pages.
set(ZOLT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zolt)

install(TARGETS zolt EXPORT zolt-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zolt-targets NAMESPACE zolt:: DESTINATION ${ZOLT_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zolt-config.cmake.in
  ${PROJECT_BINARY_DIR}/zolt-config.cmake INSTALL_DESTINATION ${ZOLT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zolt-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zolt-config.cmake
              ${PROJECT_BINARY_DIR}/zolt-config-version.cmake
        DESTINATION ${ZOLT_CMAKE_DIR})

# pkg-config: the file finds its prefix relative to itself, so an install
# with `cmake --install --prefix` or DESTDIR stays usable. A static link
# also needs the thread library and the C++ runtime (for unwinding a
# cancelled caller through shell_cmd).
file(RELATIVE_PATH ZOLT_PC_TO_PREFIX "/zolt-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/zolt-prefix")
string(REGEX REPLACE "/$" "" ZOLT_PC_TO_PREFIX "${ZOLT_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zolt.pc.in ${PROJECT_BINARY_DIR}/zolt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zolt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES man/shell_cmd.3 man/zolt_warn.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
