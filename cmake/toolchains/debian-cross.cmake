# SPDX-License-Identifier: MIT
# Shared part of the toolchain files for Debian's cross compilers
# (g++-TRIPLET): the file that includes this one sets ZOLT_CROSS_TRIPLET
# and CMAKE_SYSTEM_PROCESSOR. Programs built with it run under qemu in
# user mode with the target's C library from /usr/TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZOLT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZOLT_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ZOLT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOLT_CROSS_QEMU} -L /usr/${ZOLT_CROSS_TRIPLET})
# Installed as Debian lays out libraries for several architectures side by
# side: lib/TRIPLET, whatever the prefix (GNUInstallDirs does so by itself
# only for /usr, and only where it can tell the triplet).
set(CMAKE_INSTALL_LIBDIR lib/${ZOLT_CROSS_TRIPLET} CACHE PATH
    "Object code libraries (lib/${ZOLT_CROSS_TRIPLET} for this cross build)")
