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
# While the major version is 0, a minor release may change the ABI.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zolt-config-version.cmake
  COMPATIBILITY SameMinorVersion)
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
set(zolt_pages ${PROJECT_SOURCE_DIR}/man/shell_cmd.3 ${PROJECT_SOURCE_DIR}/man/zolt_warn.3)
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
  install(FILES ${zolt_gz_dir}/shell_cmd.3.gz ${zolt_gz_dir}/zolt_warn.3.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  foreach(component_package runtime:libzolt${PROJECT_VERSION_MAJOR} development:libzolt-dev)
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
  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
else()
  install(FILES ${zolt_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${ZOLT_DOC_DIR} COMPONENT runtime)
endif()
