# SPDX-License-Identifier: MIT
# ppc64el Linux with glibc, through Debian's g++-powerpc64le-linux-gnu.
set(ZOLT_CROSS_TRIPLET powerpc64le-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-ppc64le)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
