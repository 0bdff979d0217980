# SPDX-License-Identifier: MIT
# hppa Linux with glibc, through Debian's g++-hppa-linux-gnu.
set(ZOLT_CROSS_TRIPLET hppa-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-hppa)
set(CMAKE_SYSTEM_PROCESSOR parisc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
