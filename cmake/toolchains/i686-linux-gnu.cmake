# SPDX-License-Identifier: MIT
# i386 Linux with glibc, through Debian's g++-i686-linux-gnu.
set(ZOLT_CROSS_TRIPLET i686-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-i386)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
