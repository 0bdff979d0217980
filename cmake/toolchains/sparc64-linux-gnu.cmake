# SPDX-License-Identifier: MIT
# sparc64 Linux with glibc, through Debian's g++-sparc64-linux-gnu.
set(ZOLT_CROSS_TRIPLET sparc64-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-sparc64)
set(CMAKE_SYSTEM_PROCESSOR sparc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
