# SPDX-License-Identifier: MIT
# Installs the header, the library, a CMake package (zolt::zolt), a
# pkg-config file, the manual pages and the licence, split into two
# components the way distributions split a library: "runtime" (the shared
# object and what must travel with it) and "development" (the rest).
set(ZOLT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zolt)
set(ZOLT_DOC_DIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING
    "Where the licence and changelog are installed")

# Each kind of library goes into a target file of its own, so that a
# prefix may hold both, from one tree (ZOLT_BUILD_STATIC) or from two: the
# shared library as zolt::zolt, the static one as zolt::zolt_static. The
# package config makes zolt::zolt the static one where that is asked for.
get_target_property(zolt_type zolt TYPE)
set(zolt_libraries shared:zolt)
if(NOT zolt_type STREQUAL "SHARED_LIBRARY")
  set(zolt_libraries static:zolt)
elseif(TARGET zolt_static)
  list(APPEND zolt_libraries static:zolt_static)
endif()
foreach(kind_target ${zolt_libraries})
  string(REPLACE ":" ";" kind_target ${kind_target})
  list(GET kind_target 0 zolt_kind)
  list(GET kind_target 1 zolt_target)
  if(zolt_kind STREQUAL "static")
    set_target_properties(${zolt_target} PROPERTIES EXPORT_NAME zolt_static)
  endif()
  install(TARGETS ${zolt_target} EXPORT zolt-${zolt_kind}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  install(EXPORT zolt-${zolt_kind}-targets NAMESPACE zolt:: FILE zolt-${zolt_kind}-targets.cmake
          DESTINATION ${ZOLT_CMAKE_DIR} COMPONENT development)
  # The same targets for a consumer that points find_package at this
  # build tree instead of an install.
  export(EXPORT zolt-${zolt_kind}-targets NAMESPACE zolt::
         FILE ${PROJECT_BINARY_DIR}/zolt-${zolt_kind}-targets.cmake)
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zolt-config.cmake.in
  ${PROJECT_BINARY_DIR}/zolt-config.cmake INSTALL_DESTINATION ${ZOLT_CMAKE_DIR})
# Compatible with every request since the release that began the current
# ABI: the version follows the soname, not the other way round.
configure_file(${CMAKE_CURRENT_LIST_DIR}/zolt-config-version.cmake.in
               ${PROJECT_BINARY_DIR}/zolt-config-version.cmake @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zolt-config.cmake
              ${PROJECT_BINARY_DIR}/zolt-config-version.cmake
        DESTINATION ${ZOLT_CMAKE_DIR} COMPONENT development)

# pkg-config: plain absolute paths from the prefix, which pkg-config can
# filter when they are system directories. The file is written at install
# time, so `cmake --install --prefix P` writes P. With
# ZOLT_PKGCONFIG_RELOCATABLE the file finds its prefix relative to itself
# instead, for an install that is moved after it was made.
option(ZOLT_PKGCONFIG_RELOCATABLE "Write zolt.pc with paths relative to its own location" OFF)
install(CODE "
  set(zolt_pc_in \"${CMAKE_CURRENT_LIST_DIR}/zolt.pc.in\")
  set(zolt_pc_out \"${PROJECT_BINARY_DIR}/zolt.pc\")
  set(zolt_pc_relocatable ${ZOLT_PKGCONFIG_RELOCATABLE})
  set(zolt_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(zolt_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write-pc.cmake\")" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/zolt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The manual pages get the version and date of the release in their title
# line (@PROJECT_VERSION@, @ZOLT_RELEASE_DATE@ in the sources).
set(zolt_pages)
foreach(page shell_cmd.3 zolt_warn.3 zolt_version.3 zolt_run.3 zolt_job.3)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  list(APPEND zolt_pages ${PROJECT_BINARY_DIR}/man/${page})
endforeach()
install(FILES ${zolt_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${ZOLT_DOC_DIR} COMPONENT runtime)
