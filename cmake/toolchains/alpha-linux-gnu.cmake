# SPDX-License-Identifier: MIT
# alpha Linux with glibc, through Debian's g++-alpha-linux-gnu.
set(ZOLT_CROSS_TRIPLET alpha-linux-gnu)
set(ZOLT_CROSS_QEMU qemu-alpha)
set(CMAKE_SYSTEM_PROCESSOR alpha)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
