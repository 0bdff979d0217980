# Debian packages, built by tools/make-debs: libzolt0 (the shared library,
# licence, changelog) and libzolt-dev (header, .so link, static library,
# CMake package, zolt.pc, manual pages). The static library comes from a
# second build tree, named by ZOLT_PACKAGE_STATIC_TREE, packaged beside
# this one.
set(ZOLT_PACKAGE_STATIC_TREE "" CACHE PATH "Build tree of the static library to package too")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zolt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the zolt authors")
set(CPACK_PACKAGE_CONTACT "zolt developers <zolt@zolt.invalid>")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one synopsis
# above both packages' descriptions, which carry a synopsis of their own.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};zolt;ALL;/")
if(ZOLT_PACKAGE_STATIC_TREE)
  # "ALL": component by component, like this tree. Its runtime component
  # holds only the documentation, the same files as this one's.
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${ZOLT_PACKAGE_STATIC_TREE};zolt;ALL;/")
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzolt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "run shell command lines in a quiet child process
 shell_cmd() runs one command line through /bin/sh in a child process whose
 standard streams are /dev/null and which ignores SIGHUP, and waits for it.
 This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzolt-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libzolt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "run shell command lines in a quiet child process - development files
 shell_cmd() runs one command line through /bin/sh in a child process whose
 standard streams are /dev/null and which ignores SIGHUP, and waits for it.
 This package holds the header, the static library, the CMake package, the
 pkg-config file and the manual pages.")

# The symbols file lists every export with the version that brought it; the
# trigger runs ldconfig once per dpkg run instead of a maintainer script.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/symbols.in ${PROJECT_BINARY_DIR}/debian/symbols @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/symbols ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
