# SPDX-License-Identifier: MIT
# Installs the header, the library, a CMake package (zolt::zolt), a
# pkg-config file, the manual pages and the licence, split into two
# components the way distributions split a library: "runtime" (the shared
# object and what must travel with it) and "development" (the rest).
set(ZOLT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zolt)
set(ZOLT_DOC_DIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING
    "Where the licence and changelog are installed")

# Shared and static builds install target files of their own names, so a
# distribution can install both from two build trees into one prefix; the
# package config then prefers the shared one unless asked otherwise.
get_target_property(zolt_type zolt TYPE)
if(zolt_type STREQUAL "SHARED_LIBRARY")
  set(zolt_kind shared)
else()
  set(zolt_kind static)
endif()

install(TARGETS zolt EXPORT zolt-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zolt-targets NAMESPACE zolt:: FILE zolt-${zolt_kind}-targets.cmake
        DESTINATION ${ZOLT_CMAKE_DIR} COMPONENT development)
# The same targets for a consumer that points find_package at this build
# tree instead of an install.
export(EXPORT zolt-targets NAMESPACE zolt::
       FILE ${PROJECT_BINARY_DIR}/zolt-${zolt_kind}-targets.cmake)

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

# A Debian package wants compressed manual pages and changelogs, and a
# copyright file in the documentation directory of every package.
option(ZOLT_DEBIAN_LAYOUT "Install documentation the way Debian packages lay it out" OFF)
# The manual pages get the version and date of the release in their title
# line (@PROJECT_VERSION@, @ZOLT_RELEASE_DATE@ in the sources).
set(zolt_pages)
foreach(page shell_cmd.3 zolt_warn.3 zolt_version.3 zolt_run.3)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  list(APPEND zolt_pages ${PROJECT_BINARY_DIR}/man/${page})
endforeach()
if(ZOLT_DEBIAN_LAYOUT)
  find_program(ZOLT_GZIP gzip REQUIRED)
  set(zolt_gz_dir ${PROJECT_BINARY_DIR}/debian)
  file(MAKE_DIRECTORY ${zolt_gz_dir})
  foreach(file ${zolt_pages} ${PROJECT_SOURCE_DIR}/CHANGELOG.md
               ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.Debian)
    get_filename_component(name ${file} NAME)
    execute_process(COMMAND ${ZOLT_GZIP} -9nc ${file} OUTPUT_FILE ${zolt_gz_dir}/${name}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  list(TRANSFORM zolt_pages REPLACE "^.*/([^/]+)$" "${zolt_gz_dir}/\\1.gz" OUTPUT_VARIABLE zolt_gz_pages)
  install(FILES ${zolt_gz_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  set(ZOLT_RUNTIME_PACKAGE libzolt${ZOLT_SOVERSION})
  set(ZOLT_DEBIAN_VERSION ${PROJECT_VERSION}-1)
  foreach(component_package runtime:${ZOLT_RUNTIME_PACKAGE} development:libzolt-dev)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE RENAME copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    install(FILES ${zolt_gz_dir}/CHANGELOG.md.gz RENAME changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    install(FILES ${zolt_gz_dir}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  # The control files tools/make-debs completes (architecture, size,
  # dependencies on the C library) and packs.
  foreach(file control.runtime control.dev shlibs symbols triggers)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${file}.in ${zolt_gz_dir}/${file} @ONLY)
  endforeach()
else()
  install(FILES ${zolt_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${ZOLT_DOC_DIR} COMPONENT runtime)
endif()
